// The feedback report's pure parts: the diagnostics line and the text that is sent.

export const productName = 'Corvane Capture'
export const titleLimit = 100
export const textLimit = 5000

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

// Cut to `limit` characters (code points, so a surrogate pair is never split).
export function cut(text: string, limit: number): string {
  const chars = Array.from(text)
  return chars.length <= limit ? text : chars.slice(0, limit).join('')
}

// "macOS 15.1", "Linux 12", "Windows 10.0"; empty without an answer of platform_info.
export function systemText(info: unknown): string {
  if (!isObject(info)) return ''
  const os = info.os === 'mac' ? 'macOS' : info.os === 'linux' ? 'Linux' : 'Windows'
  const version = typeof info.osVersion === 'string' ? info.osVersion : ''
  return `${os} ${version}`
}

// "accessibility=on, screen=off"; empty without a list.
export function permissionText(permissions: unknown): string {
  if (!Array.isArray(permissions)) return ''
  return permissions
    .filter(isObject)
    .map((p) => `${String(p.id ?? '')}=${p.granted === true ? 'on' : 'off'}`)
    .join(', ')
}

export function diagnosticsLine(version: string, info: unknown, permissions: unknown): string {
  const perms = permissionText(permissions)
  return `${productName} ${version} · ${systemText(info)}${perms ? ` · ${perms}` : ''}`
}

// The trimmed content, with the diagnostics after a "---" line when they are attached.
export function reportText(content: string, attach: boolean, diagnostics: string): string {
  const body = content.trim()
  return attach && diagnostics ? `${body}\n\n---\n${diagnostics}` : body
}

export function canSend(title: string, content: string, sending: boolean): boolean {
  return title.trim() !== '' && content.trim() !== '' && !sending
}
