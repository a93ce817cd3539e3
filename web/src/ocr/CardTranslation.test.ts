import { enableAutoUnmount, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { accountState } from '../account/accountState'
import CardTranslation from './CardTranslation.vue'
import { CoreFailure, enTexts, flush, installOcrCore, testSettings, type OcrCore } from './testing'

enableAutoUnmount(afterEach)

let core: OcrCore

beforeEach(() => {
  core = installOcrCore()
  accountState.signedIn = true
  core.answerApi('/translate/text', (body: { lines: string[] }) => ({ tr: [`T(${body.lines[0]})`] }))
})

async function mountBox(props: Record<string, unknown> = {}) {
  const box = mount(CardTranslation, {
    props: { text: 'hello', seq: 1, settings: testSettings(), info: null, preset: null, ...props } as never,
    global: { plugins: [enTexts()] },
  })
  await flush()
  return box
}

describe('the card translation', () => {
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
})
