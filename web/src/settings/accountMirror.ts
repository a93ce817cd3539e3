// The page's mirror of the core's account status, as far as the settings window reads
// it: loaded once per page and kept current by "account:changed".

import { reactive } from 'vue'
import { accountCommands, listenEvent } from '../ipc'

export type Member = { id?: string | number | null; email?: string; nickname?: string; avatar?: string }

export const accountState = reactive<{ signedIn: boolean; member: Member | null; refreshedAt: number }>({
  signedIn: false,
  member: null,
  refreshedAt: 0,
})

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null
}

// Fields missing from a status keep their values.
export function mergeAccount(status: unknown): void {
  if (!isObject(status)) return
  if (typeof status.signedIn === 'boolean') accountState.signedIn = status.signedIn
  if (status.member === null || isObject(status.member)) accountState.member = status.member as Member | null
  if (typeof status.refreshedAt === 'number') accountState.refreshedAt = status.refreshedAt
}

let loading: Promise<void> | null = null

export function loadAccount(): Promise<void> {
  if (!loading) {
    loading = (async () => {
      try {
        await listenEvent('account:changed', (event) => mergeAccount(event.payload))
      } catch {
        // Without the event the record only changes on a reload.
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
