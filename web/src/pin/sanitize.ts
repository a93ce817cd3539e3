import DOMPurify from 'dompurify'

// The text card's HTML cleaner. HTML from the clipboard is shown in a window of our own,
// so anything that could run, load a page, submit or restyle the window is cut out:
// whole dangerous elements with their content, event and link attributes, unsafe
// sources, and the style declarations that would break the card's layout.

export const droppedTags = new Set([
  'SCRIPT', 'STYLE', 'IFRAME', 'OBJECT', 'EMBED', 'LINK', 'META', 'BASE', 'FORM',
  'INPUT', 'BUTTON', 'TEXTAREA', 'SELECT', 'SVG', 'MATH', 'TITLE', 'HEAD',
])

const cutProperties = ['position', 'width', 'min-width', 'height', 'min-height', 'max-height', 'float', 'margin']
// A declaration of one of them at the start or right after a ";", up to the next ";"
// (which goes with it; the one before stays).
const cutDeclaration = new RegExp(`(^|;)\\s*(?:${cutProperties.join('|')})\\s*:[^;]*;?`, 'gi')

export function cutStyle(style: string): string {
  // Each match takes the ";" that ends it, so run until nothing changes.
  let before: string
  let out = style
  do {
    before = out
    out = out.replace(cutDeclaration, '$1')
  } while (out !== before)
  return out
}

function dropAttribute(name: string, value: string): boolean {
  if (name.startsWith('on')) return true
  if (name === 'href' || name === 'srcset' || name === 'id' || name === 'class') return true
  if (value.startsWith('javascript:')) return true
  if (name === 'src' && !['https:', 'http:', 'data:image/'].some((p) => value.startsWith(p))) return true
  return false
}

// DOMPurify does the parsing and its own safety pass; the hook adds the card's rules, so
// nothing outside both lists survives. Dropped tags go with everything inside them.
const purifier = DOMPurify(window)
purifier.addHook('uponSanitizeAttribute', (_node, data) => {
  const name = data.attrName.toLowerCase()
  const value = data.attrValue.trim().toLowerCase()
  if (dropAttribute(name, value)) data.keepAttr = false
  else if (name === 'style') data.attrValue = cutStyle(data.attrValue)
})
const dropped = [...droppedTags].map((t) => t.toLowerCase())

export function sanitizeHtml(html: string): string {
  return purifier.sanitize(html, {
    FORBID_TAGS: dropped,
    ADD_FORBID_CONTENTS: dropped,
    ADD_ATTR: ['target'],
  })
}

// Puts cleaned HTML into `target`. The pages' content policy refuses inline style
// attributes, so the kept declarations move from the attributes to CSSOM.
export function renderRich(target: HTMLElement, cleanHtml: string): void {
  const doc = new DOMParser().parseFromString(cleanHtml, 'text/html')
  const styled: Array<[Element, string]> = []
  for (const el of Array.from(doc.body.querySelectorAll('[style]'))) {
    styled.push([el, el.getAttribute('style') ?? ''])
    el.removeAttribute('style')
  }
  const nodes = Array.from(doc.body.childNodes).map((n) => target.ownerDocument.adoptNode(n))
  target.replaceChildren(...nodes)
  for (const [el, style] of styled) applyDeclarations(el as HTMLElement, style)
}

function applyDeclarations(el: HTMLElement, style: string): void {
  if (!el.style) return
  for (const part of style.split(';')) {
    const at = part.indexOf(':')
    if (at < 0) continue
    const prop = part.slice(0, at).trim().toLowerCase()
    let value = part.slice(at + 1).trim()
    let priority = ''
    const important = /!\s*important\s*$/i
    if (important.test(value)) {
      priority = 'important'
      value = value.replace(important, '').trim()
    }
    if (prop && value) el.style.setProperty(prop, value, priority)
  }
}
