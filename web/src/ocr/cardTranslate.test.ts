import { describe, expect, it } from 'vitest'
import { TranslateError } from '../lookup/translate'
import { asTranslateError, settingLanguage } from './cardTranslate'

describe('the languages the settings ask for', () => {
  it.each([
    ['a set language is used', { targetLang: 'ja' }, 'ja'],
    ['no settings give the fallback', null, 'zh-Hans'],
    ['a missing key gives the fallback', {}, 'zh-Hans'],
    ['an empty language gives the fallback', { targetLang: '' }, 'zh-Hans'],
    ['a language that is not text gives the fallback', { targetLang: 7 }, 'zh-Hans'],
  ])('%s', (_name, settings, want) => {
    expect(settingLanguage(settings as Record<string, unknown> | null, 'targetLang', 'zh-Hans')).toBe(want)
  })
})

describe('failures as one translation error', () => {
  it('keeps a translation error as it is', () => {
    const error = new TranslateError('login', 'en', 'ja')
    expect(asTranslateError(error)).toBe(error)
  })

  it.each([
    ['a rejection of the core keeps its message', { code: 500, message: 'server down' }, 'server down'],
    ['a plain error keeps its message', new Error('boom'), 'boom'],
    ['a bare text is the message', 'gone', 'gone'],
    ['an object without a message says its JSON', { code: 7 }, '{"code":7}'],
  ])('%s', (_name, error, message) => {
    const got = asTranslateError(error)
    expect(got).toBeInstanceOf(TranslateError)
    expect(got.kind).toBe('failed')
    expect(got.message).toBe(message)
  })
})
