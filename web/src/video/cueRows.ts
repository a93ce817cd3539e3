// The cue list shows only the rows near its scroll position: a file of 50,000 cues made as many rows
// stalls the page for seconds (the cost grows faster than the number of rows). Rows have their own heights
// (a cue has one or more lines, long ones wrap), so each row starts with a guess from its line count and
// takes its measured height once shown; the space of the rows not shown is kept above and below.

// One line of cue text with the row's padding, and each further line.
export const ROW_GUESS = 34
export const LINE_GUESS = 19
// Rows made beyond each edge of the view, so a short scroll shows made rows.
export const OVERSCAN = 20
// The view's height before the list is laid out: enough for a first screenful.
export const FIRST_SCREEN = 600

export class RowLayout {
  private heights: Float64Array
  private offsets: Float64Array

  constructor(texts: readonly string[]) {
    this.heights = new Float64Array(texts.length)
    texts.forEach((t, i) => {
      let lines = 1
      for (let k = t.indexOf('\n'); k >= 0; k = t.indexOf('\n', k + 1)) lines++
      this.heights[i] = ROW_GUESS + LINE_GUESS * (lines - 1)
    })
    this.offsets = new Float64Array(texts.length + 1)
    this.sum(0)
  }

  get count(): number {
    return this.heights.length
  }

  // Where row i begins; i = count gives the whole height.
  offset(i: number): number {
    return this.offsets[Math.max(0, Math.min(i, this.count))]
  }

  // Takes a measured height; answers whether anything moved.
  measure(i: number, height: number): boolean {
    if (i < 0 || i >= this.count || !(height > 0) || Math.abs(this.heights[i] - height) < 0.5) return false
    this.heights[i] = height
    this.sum(i)
    return true
  }

  // The row at height y (the last row for y past the end, 0 before the start).
  indexAt(y: number): number {
    let lo = 0
    let hi = this.count
    while (lo < hi) {
      const mid = (lo + hi) >>> 1
      if (this.offsets[mid + 1] <= y) lo = mid + 1
      else hi = mid
    }
    return Math.min(lo, Math.max(0, this.count - 1))
  }

  // The rows to make for a view of `height` scrolled to `top`: [from, to).
  window(top: number, height: number): { from: number; to: number } {
    if (this.count === 0) return { from: 0, to: 0 }
    const view = height > 0 ? height : FIRST_SCREEN
    return {
      from: Math.max(0, this.indexAt(top) - OVERSCAN),
      to: Math.min(this.count, this.indexAt(top + view) + 1 + OVERSCAN),
    }
  }

  private sum(from: number): void {
    for (let i = from; i < this.count; i++) this.offsets[i + 1] = this.offsets[i] + this.heights[i]
  }
}
