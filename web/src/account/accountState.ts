// The page's one mirror of the core's account status: loaded once per page, kept
// current by "account:changed", and changed through accountApi. Every view that
// shows something that depends on the sign-in reads accountState.

import { reactive } from 'vue'
import { accountCommands, listenEvent } from '../ipc'

export type Member = { id?: string | number | null; email?: string; nickname?: string; avatar?: string }

export interface AccountMirror {
  signedIn: boolean
  member: Member | null
  refreshedAt: number
}

export const accountState = reactive<AccountMirror>({
  signedIn: false,
  member: null,
  refreshedAt: 0,
})

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

// Field by field: a field missing from the status (or of the wrong type) keeps its value.
export function mergeAccount(status: unknown): void {
  if (!isObject(status)) return
  if (typeof status.signedIn === 'boolean') accountState.signedIn = status.signedIn
  if (status.member === null || isObject(status.member)) accountState.member = status.member as Member | null
  if (typeof status.refreshedAt === 'number') accountState.refreshedAt = status.refreshedAt
}

let loading: Promise<void> | null = null

// The first call subscribes to "account:changed" and asks account_get once; later
// calls on the same page wait for that and do nothing more.
export function loadAccount(): Promise<void> {
  if (!loading) {
    loading = (async () => {
      try {
        await listenEvent('account:changed', (event) => mergeAccount(event.payload))
      } catch {
        // Without the event the record only changes through this page's own calls.
      }
      try {
        mergeAccount(await accountCommands.get())
      } catch {
        // Signed out until the core answers.
      }
    })()
  }
  return loading
}

// Calls the command and merges its status reply; a failure rejects with the
// account error and merges nothing.
async function merged<T>(call: Promise<T>): Promise<T> {
  const reply = await call
  mergeAccount(reply)
  return reply
}

export const accountApi = {
  refresh: () => merged(accountCommands.refresh()),
  login: (email: string, password: string) => merged(accountCommands.login(email, password)),
  register: (email: string, password: string) => accountCommands.register(email, password),
  sendCode: (email: string, scene: 'activate' | 'reset') => accountCommands.sendCode(email, scene),
  activate: (email: string, code: string, password: string, ref?: string | null) =>
    merged(accountCommands.activate(email, code, password, ref)),
  reset: (email: string, code: string, password: string) =>
    merged(accountCommands.reset(email, code, password)),
  logout: () => merged(accountCommands.logout()),
  openWeb: (page: string) => accountCommands.openWeb(page),
}
