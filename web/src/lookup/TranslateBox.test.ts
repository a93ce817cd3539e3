import { enableAutoUnmount, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { accountState } from '../account/accountState'
import TranslateBox from './TranslateBox.vue'
import { CoreFailure, enTexts, flush, installOcrCore, testSettings, type OcrCore } from '../ocr/testing'

enableAutoUnmount(afterEach)

let core: OcrCore

beforeEach(() => {
  core = installOcrCore()
  accountState.signedIn = true
  core.answerApi('/translate/text', (body: { lines: string[] }) => ({ tr: [`T(${body.lines[0]})`] }))
})

async function mountBox(props: Record<string, unknown> = {}) {
  const box = mount(TranslateBox, {
    props: { text: 'hello', seq: 1, settings: testSettings(), info: null, preset: null, ...props } as never,
    global: { plugins: [enTexts()] },
  })
  await flush()
  return box
}

describe('the translation box', () => {
  it('shows a preset for the current target without translating', async () => {
    const box = await mountBox({ preset: { text: '你好', via: 'cloud', from: 'en', to: 'zh-Hans' } })
    expect(box.find('[data-testid="translation"]').text()).toBe('你好')
    expect(core.api('/translate/text')).toHaveLength(0)
  })

  it('ignores a preset for another target and translates afresh', async () => {
    const box = await mountBox({ preset: { text: 'Hallo', via: 'cloud', from: 'en', to: 'de' } })
    expect(box.find('[data-testid="translation"]').text()).toBe('T(hello)')
  })

  it('translates nothing until the settings are known', async () => {
    const box = await mountBox({ settings: null })
    expect(core.api('/translate/text')).toHaveLength(0)
    await box.setProps({ settings: testSettings() } as never)
    await flush()
    expect(core.api('/translate/text')).toHaveLength(1)
  })

  it('drops the answer of an older run', async () => {
    let release: (value: unknown) => void = () => undefined
    core.answerApi('/translate/text', (body: { lines: string[] }) =>
      body.lines[0] === 'old' ? new Promise((resolve) => (release = resolve)) : { tr: ['new answer'] },
    )
    const box = await mountBox({ text: 'old' })
    await box.setProps({ text: 'new', seq: 2 } as never)
    await flush()
    release({ tr: ['old answer'] })
    await flush()
    expect(box.find('[data-testid="translation"]').text()).toBe('new answer')
  })

  it('uses the device when the settings say so and it is there, and offers the cloud instead', async () => {
    core.answer('translate_local', { ok: true, text: 'local answer', from: 'en', to: 'zh-Hans', code: null })
    const box = await mountBox({
      settings: testSettings({ translate: 'local' }),
      info: { capabilities: { localTranslate: true } },
    })
    expect(box.find('[data-testid="translation"]').text()).toBe('local answer')
    await box.find('[data-testid="alt-engine"]').trigger('click')
    await flush()
    expect(box.find('[data-testid="translation"]').text()).toBe('T(hello)')
  })

  it('signed out: asks to sign in and translates as soon as the user signs in', async () => {
    accountState.signedIn = false
    const box = await mountBox()
    expect(box.find('[data-testid="tr-error"]').text()).toBe('Sign in to use cloud translation.')
    accountState.signedIn = true
    await flush()
    expect(box.find('[data-testid="translation"]').text()).toBe('T(hello)')
  })

  it('a consent answer asks once for text translation consent', async () => {
    let asked = false
    core.answerApi('/translate/text', () => {
      if (asked) return { tr: ['after consent'] }
      asked = true
      return new CoreFailure({ code: 4108, message: 'consent' })
    })
    const box = await mountBox()
    await box.find('button.primary').trigger('click')
    await flush()
    expect(core.api('/ai/scenes/consent')[0].body).toEqual({ scene: 'translate.text' })
    expect(box.find('[data-testid="translation"]').text()).toBe('after consent')
  })

  it.each([
    ['the source picker saves the whole record with the new source', 'source', 'fr', { sourceLang: 'fr', targetLang: 'zh-Hans' }],
    ['the target picker saves the whole record with the new target', 'target', 'ja', { sourceLang: 'en', targetLang: 'ja' }],
  ])('%s', async (_name, picker, value, languages) => {
    const box = await mountBox()
    await box.find(`[data-testid="${picker}"]`).setValue(value)
    await flush()
    const saved = core.commands().filter((c) => c.cmd === 'save_settings')
    expect(saved).toHaveLength(1)
    expect(saved[0].args.settings).toEqual(testSettings(languages))
    // It waits for the host's new settings instead of translating on its own.
    expect(core.api('/translate/text')).toHaveLength(1)
  })

  it('the swap saves both languages exchanged', async () => {
    const box = await mountBox()
    await box.find('[data-testid="swap"]').trigger('click')
    await flush()
    const saved = core.commands().filter((c) => c.cmd === 'save_settings')
    expect(saved[0].args.settings).toEqual(testSettings({ sourceLang: 'zh-Hans', targetLang: 'en' }))
  })

  it('a target changed while a cloud run is out drops the older answer', async () => {
    let release: (value: unknown) => void = () => undefined
    core.answerApi('/translate/text', (body: { to: string; lines: string[] }) =>
      body.to === 'zh-Hans' ? new Promise((resolve) => (release = resolve)) : { tr: [`${body.to} answer`] },
    )
    const box = await mountBox()
    await box.setProps({ settings: testSettings({ targetLang: 'ja' }) } as never)
    await flush()
    release({ tr: ['late zh answer'] })
    await flush()
    expect(box.find('[data-testid="translation"]').text()).toBe('ja answer')
  })

  it('with "local" in the settings but no device translation it uses the cloud and offers no device link', async () => {
    const box = await mountBox({ settings: testSettings({ translate: 'local' }), info: { capabilities: { localTranslate: false } } })
    expect(box.find('[data-testid="via"]').text()).toBe('Cloud')
    expect(box.find('[data-testid="alt-engine"]').exists()).toBe(false)
    expect(core.commands().some((c) => c.cmd === 'translate_local')).toBe(false)
  })

  it('the same language on both sides names it and calls nothing', async () => {
    const box = await mountBox({ settings: testSettings({ sourceLang: 'ja', targetLang: 'ja' }) })
    expect(box.find('[data-testid="tr-error"]').text()).toBe(
      'The text and the translation are set to the same language (Japanese). Pick another one above.',
    )
    expect(core.api()).toHaveLength(0)
  })

  it('until the settings are known it shows the cloud loading line', async () => {
    const box = await mountBox({ settings: null })
    expect(box.find('[data-testid="tr-loading"]').text()).toBe('Cloud…')
  })

  describe('a missing on-device pair', () => {
    const local = { settings: testSettings({ translate: 'local', targetLang: 'es' }), info: { capabilities: { localTranslate: true } } }

    beforeEach(() => {
      let installed = false
      core.answer('translate_prepare', () => {
        installed = true
        return { ok: true }
      })
      core.answer('translate_local', () =>
        installed
          ? { ok: true, text: 'hola', from: 'en', to: 'es', code: null }
          : { ok: false, text: '', from: 'en', to: 'es', code: 'notInstalled' },
      )
    })

    it('downloads through the system window, keeps the panel pinned and then translates on the device', async () => {
      const box = await mountBox(local)
      expect(box.find('[data-testid="tr-error"]').text()).toBe(
        "The on-device language pack for English → Spanish isn't downloaded yet.",
      )
      await box.find('[data-testid="download"]').trigger('click')
      await flush()
      expect(box.emitted('pin')).toEqual([[true]])
      const prepare = core.commands().find((c) => c.cmd === 'translate_prepare')!
      expect(prepare.args).toMatchObject({ from: 'en', to: 'es', title: 'Download translation languages' })
      expect(String(prepare.args.message)).toContain('from English to Spanish')
      expect(box.find('[data-testid="translation"]').text()).toBe('hola')
    })

    it.each([
      ['a closed window shows the cancelled note', { code: 'prepare', detail: 'userCancelled' }, "Not downloaded. You can also install the language pair with your system's package manager."],
      ['a failure shows its code', { code: 'prepare', detail: 'failed' }, "Download failed (failed). You can install the language pair with your system's package manager."],
      ['a plain-text failure shows the text', 'busy', "Download failed (busy). You can install the language pair with your system's package manager."],
    ])('%s and keeps the download button', async (_name, failure, text) => {
      core.answer('translate_prepare', new CoreFailure(failure))
      const box = await mountBox(local)
      await box.find('[data-testid="download"]').trigger('click')
      await flush()
      expect(box.find('[data-testid="tr-note"]').text()).toBe(text)
      expect(box.find('[data-testid="download"]').attributes('disabled')).toBeUndefined()
      expect(box.emitted('pin')).toEqual([[true]])
    })
  })

  it('copy writes the translation and says so; speak reads it in its language', async () => {
    const spoken: { text: string; lang: string }[] = []
    vi.stubGlobal('SpeechSynthesisUtterance', class { lang = ''; constructor(readonly text: string) {} })
    vi.stubGlobal('speechSynthesis', { cancel: () => undefined, speak: (u: { text: string; lang: string }) => spoken.push(u) })
    const box = await mountBox()
    await box.find('[data-testid="tr-copy"]').trigger('click')
    await box.find('[data-testid="tr-speak"]').trigger('click')
    await flush()
    expect(core.commands().find((c) => c.cmd === 'copy_text')?.args).toEqual({ text: 'T(hello)' })
    expect(box.find('[data-testid="tr-note"]').text()).toBe('Copied')
    expect(spoken.map((u) => [u.text, u.lang])).toEqual([['T(hello)', 'zh-CN']])
    vi.unstubAllGlobals()
  })
})
