import { enableAutoUnmount, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createI18n } from 'vue-i18n'
import en from '../i18n/locales/en.json'
import { CoreFailure, installFakeCore, settle, type FakeCore } from '../ipc/fakeCore'
import { cut, diagnosticsLine, reportText } from './feedback'

enableAutoUnmount(afterEach)

const diag = 'Corvane Capture 0.1.18 · Linux 12 · accessibility=on, screen=off'
let core: FakeCore

beforeEach(() => {
  core = installFakeCore()
  core.answer('account_get', { signedIn: false, member: null, refreshedAt: 0 })
  core.answer('app|version', '0.1.18')
  core.answer('platform_info', { os: 'linux', osVersion: '12', keyStyle: 'pc' })
  core.answer('permissions', [
    { id: 'accessibility', granted: true },
    { id: 'screen', granted: false },
  ])
  core.answer('feedback_submit', { received: true })
})

afterEach(() => {
  vi.unstubAllGlobals()
})

async function flush() {
  for (let i = 0; i < 5; i++) await settle()
}

// A fresh page: the account module's state lives as long as the page.
async function mountFeedback() {
  vi.resetModules()
  const { default: FeedbackView } = await import('./FeedbackView.vue')
  const i18n = createI18n({ legacy: false, locale: 'en', messages: { en } as never })
  const view = mount(FeedbackView, { global: { plugins: [i18n] }, attachTo: document.body })
  await flush()
  return view
}

type View = Awaited<ReturnType<typeof mountFeedback>>
const sendButton = (view: View) => view.find('[data-action="send"]').element as HTMLButtonElement
const submitted = () => core.commands().filter((c) => c.cmd === 'feedback_submit').map((c) => c.args)

async function fill(view: View, title: string, content: string) {
  await view.find('[data-field="title"]').setValue(title)
  await view.find('[data-field="content"]').setValue(content)
}

async function send(view: View) {
  await view.find('form').trigger('submit')
  await flush()
}

describe('the diagnostics line', () => {
  it.each([
    ['Linux with its version', '0.1.18', { os: 'linux', osVersion: '12' }, [{ id: 'accessibility', granted: true }, { id: 'screen', granted: false }], diag],
    ['mac', '2.0', { os: 'mac', osVersion: '15.1' }, [{ id: 'screen', granted: true }], 'Corvane Capture 2.0 · macOS 15.1 · screen=on'],
    ['another system', '2.0', { os: 'windows', osVersion: '10.0' }, [], 'Corvane Capture 2.0 · Windows 10.0'],
    ['every answer failed', '', null, null, 'Corvane Capture  · '],
  ])('%s', (_name, version, info, permissions, expected) => {
    expect(diagnosticsLine(version, info, permissions)).toBe(expected)
  })

  it('is shown under the box, built from the host version, platform_info and permissions', async () => {
    const view = await mountFeedback()
    expect(view.find('[data-diag]').text()).toBe(diag)
  })

  it('a failing platform_info only shortens it', async () => {
    core.answer('platform_info', new CoreFailure('no'))
    const view = await mountFeedback()
    expect(view.find('[data-diag]').text()).toBe('Corvane Capture 0.1.18 ·  · accessibility=on, screen=off')
  })
})

describe('can send', () => {
  it.each([
    ['a title of spaces', '   ', 'text', true],
    ['content of spaces', 'T', ' \n ', true],
    ['both filled', 'T', 'text', false],
  ])('%s', async (_name, title, content, disabled) => {
    const view = await mountFeedback()
    await fill(view, title, content)
    expect(sendButton(view).disabled).toBe(disabled)
  })

  it('a title of spaces sends nothing even when the form is submitted', async () => {
    const view = await mountFeedback()
    await fill(view, '   ', 'text')
    await send(view)
    expect(submitted()).toEqual([])
  })
})

describe('sending', () => {
  it('sends the trimmed fields with the diagnostics after "---"', async () => {
    const view = await mountFeedback()
    await fill(view, '  Crash  ', '  It crashed.  ')
    await view.find('[data-field="contact"]').setValue('  me@example.com ')
    await send(view)
    expect(submitted()).toEqual([{ title: 'Crash', content: `It crashed.\n\n---\n${diag}`, contact: 'me@example.com' }])
  })

  it('unticking the box sends the trimmed content alone', async () => {
    const view = await mountFeedback()
    await fill(view, 'T', ' body ')
    await view.find('[data-field="diag"]').setValue(false)
    await send(view)
    expect(submitted()[0].content).toBe('body')
  })

  it('a 4500-character content with a long diagnostics line is cut to 5000 characters, losing its end', async () => {
    const many = Array.from({ length: 60 }, (_, i) => ({ id: `permission${i}`, granted: i % 2 === 0 }))
    core.answer('permissions', many)
    const view = await mountFeedback()
    const line = view.find('[data-diag]').text()
    expect(line.length).toBeGreaterThan(500)
    const content = 'x'.repeat(4500)
    await fill(view, 't'.repeat(100), content)
    await send(view)
    const text = submitted()[0].content as string
    expect(Array.from(text)).toHaveLength(5000)
    expect(text).toBe(`${content}\n\n---\n${line}`.slice(0, 5000))
  })

  it.each([
    ['a title over 100 characters', 'a'.repeat(150), 100],
    ['a title of astral characters', '😀'.repeat(120), 100],
  ])('%s is cut to 100 characters', (_name, title, length) => {
    expect(Array.from(cut(title, 100))).toHaveLength(length)
  })

  it('reportText leaves the diagnostics out when the line is empty', () => {
    expect(reportText(' a ', true, '')).toBe('a')
  })

  it('shows "Sending…" while the core works and refuses a second send meanwhile', async () => {
    const release = core.hold('feedback_submit')
    const view = await mountFeedback()
    await fill(view, 'T', 'body')
    await send(view)
    expect(sendButton(view).textContent?.trim()).toBe('Sending…')
    expect(sendButton(view).disabled).toBe(true)
    await send(view)
    release()
    await flush()
    expect(submitted()).toHaveLength(1)
    expect(view.find('[data-face="thanks"]').exists()).toBe(true)
  })
})

describe('the contact field', () => {
  it('starts empty when signed out', async () => {
    const view = await mountFeedback()
    expect((view.find('[data-field="contact"]').element as HTMLInputElement).value).toBe('')
  })

  it('starts with the signed-in e-mail and may be cleared, which gives the no-e-mail thanks', async () => {
    core.answer('account_get', { signedIn: true, member: { id: 1, email: 'ann@example.com', nickname: 'Ann' }, refreshedAt: 1 })
    const view = await mountFeedback()
    expect((view.find('[data-field="contact"]').element as HTMLInputElement).value).toBe('ann@example.com')
    await view.find('[data-field="contact"]').setValue('')
    await fill(view, 'T', 'body')
    await send(view)
    expect(submitted()[0].contact).toBe('')
    expect(view.find('[data-face="thanks"]').text()).toContain('No email given, so we can’t reply.')
  })

  it('a contact given leads to the e-mail thanks', async () => {
    const view = await mountFeedback()
    await fill(view, 'T', 'body')
    await view.find('[data-field="contact"]').setValue('me@example.com')
    await send(view)
    const thanks = view.find('[data-face="thanks"]')
    expect(thanks.text()).toContain('Got it, thanks!')
    expect(thanks.text()).toContain('We will reply by email.')
  })
})

describe('a failed send', () => {
  it('keeps every field, shows the message and enables the button again; the same send then succeeds', async () => {
    core.answer('feedback_submit', new CoreFailure({ code: -2, message: "Can't reach the server. Check your network." }))
    const view = await mountFeedback()
    await fill(view, 'Title', 'Body')
    await view.find('[data-field="contact"]').setValue('me@example.com')
    await view.find('[data-field="diag"]').setValue(false)
    await send(view)
    expect(view.find('.error-line').text()).toBe("Can't reach the server. Check your network.")
    expect((view.find('[data-field="title"]').element as HTMLInputElement).value).toBe('Title')
    expect((view.find('[data-field="content"]').element as HTMLTextAreaElement).value).toBe('Body')
    expect((view.find('[data-field="contact"]').element as HTMLInputElement).value).toBe('me@example.com')
    expect((view.find('[data-field="diag"]').element as HTMLInputElement).checked).toBe(false)
    expect(sendButton(view).disabled).toBe(false)

    core.answer('feedback_submit', { received: true })
    await send(view)
    expect(view.find('[data-face="thanks"]').exists()).toBe(true)
    expect(submitted()).toEqual([
      { title: 'Title', content: 'Body', contact: 'me@example.com' },
      { title: 'Title', content: 'Body', contact: 'me@example.com' },
    ])
  })

  it('cancel and close ask the core to close the window', async () => {
    const view = await mountFeedback()
    await view.find('[data-action="cancel"]').trigger('click')
    await fill(view, 'T', 'b')
    await send(view)
    await view.find('[data-action="close"]').trigger('click')
    await flush()
    expect(core.commands().filter((c) => c.cmd === 'close_window')).toHaveLength(2)
  })
})
