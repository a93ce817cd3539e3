import { enableAutoUnmount, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createI18n } from 'vue-i18n'
import en from '../i18n/locales/en.json'
import { CoreFailure, installFakeCore, settle, type FakeCore } from '../ipc/fakeCore'
import { emailOk, readCodeReply } from './accountForm'

enableAutoUnmount(afterEach)

const signedOut = { signedIn: false, member: null, quota: null, refreshedAt: 0 }
const signedIn = { signedIn: true, member: { id: 7, nickname: 'Ann', email: 'a@example.com' }, quota: null, refreshedAt: 1 }
let core: FakeCore

beforeEach(() => {
  core = installFakeCore()
  core.answer('account_get', signedOut)
  core.answer('account_refresh', signedOut)
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

async function flush() {
  for (let i = 0; i < 6; i++) await settle()
}

async function mountAccount() {
  vi.resetModules()
  const { default: AccountView } = await import('./AccountView.vue')
  const i18n = createI18n({ legacy: false, locale: 'en', messages: { en } as never })
  const view = mount(AccountView, { global: { plugins: [i18n] }, attachTo: document.body })
  await flush()
  return view
}

type View = Awaited<ReturnType<typeof mountAccount>>
const sent = (name: string) => core.commands().filter((c) => c.cmd === name).map((c) => c.args)
const mode = (view: View) => view.find('form').attributes('data-mode')
const field = (view: View, name: string) => view.find(`[data-field="${name}"]`)

async function submit(view: View) {
  await view.find('form').trigger('submit')
  await flush()
}

describe('the e-mail check', () => {
  it.each([
    ['a@b.co', true],
    ['  a@b.co  ', true],
    ['a@b', false],
    ['a b@c.d', false],
    ['@b.co', false],
    ['a@@b.co', false],
    ['a@b.', false],
  ])('%s → %s', (email, ok) => expect(emailOk(email)).toBe(ok))
})

describe('a code reply', () => {
  it.each([
    [{}, { cooldown: 60, debugCode: null }],
    [null, { cooldown: 60, debugCode: null }],
    [{ cooldown: 30, debugCode: '123456' }, { cooldown: 30, debugCode: '123456' }],
    [{ cooldown: 'x', debugCode: 42 }, { cooldown: 60, debugCode: '42' }],
  ])('%j', (reply, expected) => expect(readCodeReply(reply)).toEqual(expected))
})

describe('the form', () => {
  it('refuses an e-mail without a dot after the at sign before any request', async () => {
    const view = await mountAccount()
    await field(view, 'email').setValue('a@b')
    await field(view, 'password').setValue('pw')
    await submit(view)
    expect(view.find('[role="alert"]').text()).toBe('Please enter a valid email')
    expect(sent('account_login')).toEqual([])
  })

  it('signs in, shows the profile and trims the e-mail', async () => {
    core.answer('account_login', signedIn)
    const view = await mountAccount()
    await field(view, 'email').setValue(' a@example.com ')
    await field(view, 'password').setValue('secret-pw')
    await submit(view)
    expect(sent('account_login')).toEqual([{ email: 'a@example.com', password: 'secret-pw' }])
    expect(view.find('[data-face="profile"]').exists()).toBe(true)
    expect(view.find('[data-profile="name"]').text()).toBe('Ann')
    expect(view.find('[data-profile="email"]').text()).toBe('a@example.com')
  })

  it('turns an unverified sign-in into verification with the password typed at sign-in', async () => {
    core.answer('account_login', new CoreFailure({ code: 4031, message: 'not verified' }))
    core.answer('account_send_code', { debugCode: '654321' })
    core.answer('account_activate', signedIn)
    const view = await mountAccount()
    await field(view, 'email').setValue('a@example.com')
    await field(view, 'password').setValue('secret-pw')
    await submit(view)
    expect(sent('account_send_code')).toEqual([{ email: 'a@example.com', scene: 'activate' }])
    expect(mode(view)).toBe('activate')
    expect(view.find('[data-line]').text()).toBe("This email isn't verified yet. We sent a code to a@example.com")
    expect((field(view, 'code').element as HTMLInputElement).value).toBe('654321')
    expect(view.find('[data-action="resend"]').text()).toBe('Resend in 60s')
    await submit(view)
    expect(sent('account_activate')).toEqual([{ email: 'a@example.com', code: '654321', password: 'secret-pw', ref: null }])
    expect(view.find('[data-face="profile"]').exists()).toBe(true)
  })

  it('counts the cooldown down and ignores resending until it ends', async () => {
    core.answer('account_register', { cooldown: 2 })
    core.answer('account_send_code', {})
    const view = await mountAccount()
    await view.find('[data-action="to-register"]').trigger('click')
    await field(view, 'email').setValue('n@example.com')
    await field(view, 'password').setValue('pw123456')
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    await submit(view)
    expect(mode(view)).toBe('activate')
    expect(view.find('[data-line]').text()).toBe('We sent a code to n@example.com')
    const resend = view.find('[data-action="resend"]')
    expect(resend.text()).toBe('Resend in 2s')
    await resend.trigger('click')
    await flush()
    expect(sent('account_send_code')).toEqual([])
    vi.advanceTimersByTime(2000)
    await flush()
    expect(resend.text()).toBe('Resend code')
    await resend.trigger('click')
    await flush()
    expect(sent('account_send_code')).toEqual([{ email: 'n@example.com', scene: 'activate' }])
  })

  it('keeps e-mail and password but clears the code on the way back to sign-in', async () => {
    core.answer('account_login', new CoreFailure({ code: 4031, message: 'x' }))
    core.answer('account_send_code', { debugCode: '111111' })
    const view = await mountAccount()
    await field(view, 'email').setValue('a@example.com')
    await field(view, 'password').setValue('secret-pw')
    await submit(view)
    await view.find('[data-action="to-login"]').trigger('click')
    expect(mode(view)).toBe('login')
    expect((field(view, 'email').element as HTMLInputElement).value).toBe('a@example.com')
    expect((field(view, 'password').element as HTMLInputElement).value).toBe('secret-pw')
    await view.find('[data-action="to-forgot"]').trigger('click')
    await submit(view)
    expect(mode(view)).toBe('reset')
    expect((field(view, 'code').element as HTMLInputElement).value).toBe('111111')
  })

  it('sends one request when the button is pressed twice quickly', async () => {
    const release = core.hold('account_login')
    core.answer('account_login', signedIn)
    const view = await mountAccount()
    await field(view, 'email').setValue('a@example.com')
    await field(view, 'password').setValue('secret-pw')
    await view.find('form').trigger('submit')
    await view.find('form').trigger('submit')
    await flush()
    expect((view.find('[data-action="submit"]').element as HTMLButtonElement).disabled).toBe(true)
    release()
    await flush()
    expect(sent('account_login')).toHaveLength(1)
  })

  it('shows a failure and leaves the mode and fields as they were', async () => {
    core.answer('account_login', new CoreFailure({ code: 1001, message: 'Wrong e-mail or password' }))
    const view = await mountAccount()
    await field(view, 'email').setValue('a@example.com')
    await field(view, 'password').setValue('bad')
    await submit(view)
    expect(view.find('[role="alert"]').text()).toBe('Wrong e-mail or password')
    expect(mode(view)).toBe('login')
    expect((view.find('[data-action="submit"]').element as HTMLButtonElement).disabled).toBe(false)
  })
})

describe('the profile', () => {
  it('signing out clears the password and shows the sign-in form', async () => {
    core.answer('account_get', signedIn)
    core.answer('account_refresh', signedIn)
    core.answer('account_logout', signedOut)
    const view = await mountAccount()
    expect(view.find('[data-face="profile"]').exists()).toBe(true)
    await view.find('[data-action="logout"]').trigger('click')
    await flush()
    expect(mode(view)).toBe('login')
    expect((field(view, 'password').element as HTMLInputElement).value).toBe('')
  })

  it.each([
    ['signed in refreshes at start and on focus', signedIn, 2],
    ['signed out never refreshes', signedOut, 0],
  ])('%s', async (_name, status, refreshes) => {
    core.answer('account_get', status)
    core.answer('account_refresh', status)
    await mountAccount()
    window.dispatchEvent(new Event('focus'))
    await flush()
    expect(sent('account_refresh')).toHaveLength(refreshes)
  })
})
