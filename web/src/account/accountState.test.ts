import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { CoreFailure, installFakeCore, settle, type FakeCore } from '../ipc/fakeCore'

// Each test loads the module afresh: a page's state lives as long as its modules.
type StateModule = typeof import('./accountState')
type IpcModule = typeof import('../ipc')

const signedIn = { signedIn: true, member: { id: 7, email: 'ann@example.com', nickname: 'Ann', avatar: '' }, refreshedAt: 1000 }
const signedOut = { signedIn: false, member: null, refreshedAt: 1000 }

async function loadPage(): Promise<{ state: StateModule; emit: (name: string, payload: unknown) => void }> {
  vi.resetModules()
  const state = await import('./accountState')
  const emit = window.__KR__!.emit
  return { state, emit }
}

let core: FakeCore

beforeEach(() => {
  core = installFakeCore()
  core.answer('account_get', signedIn)
})

afterEach(() => {
  vi.unstubAllGlobals()
  vi.doUnmock('../ipc')
})

describe('loadAccount', () => {
  it('a second call on the page sends no second account_get and no second subscription', async () => {
    vi.resetModules()
    const real = await vi.importActual<IpcModule>('../ipc')
    const listen = vi.fn(real.listenEvent)
    vi.doMock('../ipc', () => ({ ...real, listenEvent: listen }))
    const { loadAccount, accountState } = await import('./accountState')
    await Promise.all([loadAccount(), loadAccount()])
    await loadAccount()
    expect(core.commands().filter((c) => c.cmd === 'account_get')).toHaveLength(1)
    expect(listen).toHaveBeenCalledTimes(1)
    expect(listen).toHaveBeenCalledWith('account:changed', expect.any(Function))
    expect(accountState.signedIn).toBe(true)
    expect(accountState.member?.email).toBe('ann@example.com')
  })

  it('a failing account_get leaves the page signed out and the event still reaches it', async () => {
    core.answer('account_get', new CoreFailure('boom'))
    const { state, emit } = await loadPage()
    await state.loadAccount()
    expect(state.accountState).toEqual({ signedIn: false, member: null, refreshedAt: 0 })
    emit('account:changed', signedIn)
    expect(state.accountState.signedIn).toBe(true)
  })

  it('signing out in one page turns another open page signed out without a reload', async () => {
    const pageA = await loadPage()
    await pageA.state.loadAccount()
    const pageB = await loadPage()
    await pageB.state.loadAccount()
    expect(pageA.state.accountState.signedIn).toBe(true)
    // The core sends "account:changed" to every window after the sign-out.
    core.answer('account_logout', () => {
      for (const page of [pageA, pageB]) page.emit('account:changed', signedOut)
      return signedOut
    })
    await pageB.state.accountApi.logout()
    await settle()
    expect(pageA.state.accountState).toEqual({ signedIn: false, member: null, refreshedAt: 1000 })
    expect(pageB.state.accountState.signedIn).toBe(false)
  })
})

describe('mergeAccount', () => {
  it.each([
    ['a reply without refreshedAt keeps the earlier value', { signedIn: false }, { signedIn: false, member: signedIn.member, refreshedAt: 1000 }],
    ['a null member replaces the profile', { member: null }, { signedIn: true, member: null, refreshedAt: 1000 }],
    ['fields of the wrong type are ignored', { signedIn: 'no', member: 3, refreshedAt: '5' }, signedIn],
    ['an array is no status', [1, 2], signedIn],
    ['a later refreshedAt wins', { refreshedAt: 2000 }, { ...signedIn, refreshedAt: 2000 }],
  ])('%s', async (_name, status, expected) => {
    const { state } = await loadPage()
    state.mergeAccount(signedIn)
    state.mergeAccount(status)
    expect(state.accountState).toEqual(expected)
  })
})

describe('accountApi', () => {
  it.each([
    ['refresh', (api: StateModule['accountApi']) => api.refresh(), 'account_refresh', {}, true],
    ['login', (api: StateModule['accountApi']) => api.login('a@b.c', 'pw'), 'account_login', { email: 'a@b.c', password: 'pw' }, true],
    ['register', (api: StateModule['accountApi']) => api.register('a@b.c', 'pw'), 'account_register', { email: 'a@b.c', password: 'pw' }, false],
    ['sendCode', (api: StateModule['accountApi']) => api.sendCode('a@b.c', 'reset'), 'account_send_code', { email: 'a@b.c', scene: 'reset' }, false],
    ['activate without referral', (api: StateModule['accountApi']) => api.activate('a@b.c', '123', 'pw', ''), 'account_activate', { email: 'a@b.c', code: '123', password: 'pw', ref: null }, true],
    ['reset', (api: StateModule['accountApi']) => api.reset('a@b.c', '123', 'pw'), 'account_reset', { email: 'a@b.c', code: '123', password: 'pw' }, true],
    ['logout', (api: StateModule['accountApi']) => api.logout(), 'account_logout', {}, true],
    ['openWeb', (api: StateModule['accountApi']) => api.openWeb('plugin:vocab'), 'open_web', { page: 'plugin:vocab' }, false],
  ])('%s calls its command and merges only a status reply', async (_name, run, command, args, merges) => {
    const { state } = await loadPage()
    const reply = { signedIn: true, member: { id: 1, email: 'x@y.z' }, refreshedAt: 5, cooldown: 60 }
    core.answer(command, reply)
    await expect(run(state.accountApi)).resolves.toEqual(reply)
    expect(core.commands().at(-1)).toMatchObject({ cmd: command, args })
    expect(state.accountState.signedIn).toBe(merges)
  })

  it('a failing method rejects with the account error and merges nothing', async () => {
    const { state } = await loadPage()
    state.mergeAccount(signedIn)
    core.answer('account_refresh', new CoreFailure({ code: 401, message: 'Your session has expired.' }))
    await expect(state.accountApi.refresh()).rejects.toEqual({ code: 401, message: 'Your session has expired.' })
    expect(state.accountState).toEqual(signedIn)
  })
})
