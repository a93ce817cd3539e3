// A settings row names its control: the row's label element gets an id, which the switch or
// list inside refers to with aria-labelledby.

import type { InjectionKey } from 'vue'

export const rowLabelKey: InjectionKey<string> = Symbol('rowLabel')

let next = 0
export function nextRowLabelId(): string {
  next += 1
  return `row-label-${next}`
}

// Names the plain inputs of a row's control area that have no name of their own.
export function nameControls(area: HTMLElement | null, labelId: string): void {
  if (!area) return
  for (const el of area.querySelectorAll('input, textarea, select')) {
    if (!el.hasAttribute('aria-label') && !el.hasAttribute('aria-labelledby')) el.setAttribute('aria-labelledby', labelId)
  }
}
