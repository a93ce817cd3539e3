// The account window's rules that do not need the DOM: the e-mail check, the field check and
// reading a code reply.

export type AccountMode = 'login' | 'register' | 'activate' | 'forgot' | 'reset'

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/

export function emailOk(email: string): boolean {
  return EMAIL.test(email.trim())
}

// The text key of the first failing check, or '' when the fields pass.
export function fieldError(email: string, password: string, needPassword: boolean): string {
  if (!emailOk(email)) return 'desktop.account.badEmail'
  if (needPassword && password === '') return 'desktop.account.noPassword'
  return ''
}

export interface CodeReply {
  cooldown: number
  debugCode: string | null
}

export function readCodeReply(reply: unknown): CodeReply {
  const r = typeof reply === 'object' && reply !== null ? (reply as Record<string, unknown>) : {}
  const cooldown = typeof r.cooldown === 'number' && Number.isFinite(r.cooldown) ? Math.max(0, Math.floor(r.cooldown)) : 60
  const debugCode = typeof r.debugCode === 'string' || typeof r.debugCode === 'number' ? String(r.debugCode) : null
  return { cooldown, debugCode }
}

// The code the core answers for an account that has not been verified yet.
export const NOT_ACTIVATED = 4031
