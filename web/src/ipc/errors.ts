// Reading the error value of a rejected command: a plain text, or an object such as
// {code, message}, {code, detail} or {code: "shortcut", error: {which, reason}}.

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null
}

// The `message` member when there is one, else the value itself as text.
export function errorText(error: unknown): string {
  if (isObject(error) && error.message !== undefined && error.message !== null) {
    return String(error.message)
  }
  if (typeof error === 'string') return error
  if (isObject(error)) {
    // An object without a message still says more as JSON than as "[object Object]".
    try {
      return JSON.stringify(error)
    } catch {
      return String(error)
    }
  }
  return String(error)
}

// The `code` member as a number when there is one, else -1. Word codes such as
// "store" or "failed" are not numbers and count as -1 too.
export function errorCodeOf(error: unknown): number {
  if (!isObject(error)) return -1
  const code = error.code
  if (typeof code === 'number') return Number.isFinite(code) ? code : -1
  if (typeof code === 'string' && code.trim() !== '') {
    const value = Number(code)
    return Number.isFinite(value) ? value : -1
  }
  return -1
}
