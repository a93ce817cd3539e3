// What the OCR card and its translation box share about translating: the languages the
// settings ask for, failures as one TranslateError, the sentence a failure shows, the
// consent a scene needs and the sign-in a login failure offers.

import { computed, type ComputedRef, type Ref } from 'vue'
import { useI18n } from 'vue-i18n'
import { errorText, generalCommands } from '../ipc'
import { giveConsent, TranslateError, useLanguageName } from '../lookup/translate'
import { translateErrorSentence } from './texts'

export const DEFAULT_SOURCE = 'en'
export const DEFAULT_TARGET = 'zh-Hans'

type Settings = Record<string, unknown> | null | undefined

// A language of the settings; a missing, empty or non-text value gives the fallback.
export function settingLanguage(settings: Settings, key: string, fallback: string): string {
  const value = settings?.[key]
  return typeof value === 'string' && value !== '' ? value : fallback
}

export function useCardLanguages(settings: () => Settings): {
  source: ComputedRef<string>
  target: ComputedRef<string>
} {
  return {
    source: computed(() => settingLanguage(settings(), 'sourceLang', DEFAULT_SOURCE)),
    target: computed(() => settingLanguage(settings(), 'targetLang', DEFAULT_TARGET)),
  }
}

// Any failure as a TranslateError: one that is not already is a `failed` with its text.
export function asTranslateError(error: unknown): TranslateError {
  return error instanceof TranslateError ? error : new TranslateError('failed', '', '', errorText(error))
}

// The sentence of the current failure; empty without one, and for a consent request,
// which shows its own box.
export function useFailureSentence(error: Ref<TranslateError | null>): ComputedRef<string> {
  const { t } = useI18n()
  const languageName = useLanguageName()
  return computed(() =>
    error.value && error.value.kind !== 'consent' ? translateErrorSentence(t, languageName, error.value) : '',
  )
}

// Consent for a scene of the service; a refusal rejects as a `failed` TranslateError.
export async function agreeTo(scene: string): Promise<void> {
  try {
    await giveConsent(scene)
  } catch (error) {
    throw asTranslateError(error)
  }
}

export function openSignIn(): void {
  generalCommands.openAccount().catch(() => undefined)
}
