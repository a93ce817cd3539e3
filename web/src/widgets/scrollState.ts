// Whether a scroll container is scrolled away from its start, has content beyond its
// end, and overflows at all; 1px of slack absorbs fractional layout sizes.

export type ScrollAxis = 'x' | 'y'

export interface ScrollState {
  before: boolean
  after: boolean
  can: boolean
}

export interface ScrollBox {
  scrollTop: number
  scrollLeft: number
  clientHeight: number
  clientWidth: number
  scrollHeight: number
  scrollWidth: number
}

export function scrollState(box: ScrollBox, axis: ScrollAxis): ScrollState {
  const offset = axis === 'x' ? box.scrollLeft : box.scrollTop
  const visible = axis === 'x' ? box.clientWidth : box.clientHeight
  const content = axis === 'x' ? box.scrollWidth : box.scrollHeight
  return {
    before: offset > 1,
    after: offset + visible < content - 1,
    can: content > visible + 1,
  }
}
