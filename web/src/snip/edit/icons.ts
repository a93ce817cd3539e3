// Line drawings of the toolbar buttons on a 20 × 20 grid (stroked, never filled).

import type { AnnotTool } from '../../annot/shapes'

export const toolIcons: Record<AnnotTool, string> = {
  rect: 'M4 5h12v10H4z',
  ellipse: 'M10 4.5c4 0 6.5 2.5 6.5 5.5S14 15.5 10 15.5 3.5 13 3.5 10 6 4.5 10 4.5z',
  line: 'M4.5 15.5l11-11',
  arrow: 'M4.5 15.5l11-11M9 4.5h6.5V11',
  pen: 'M4 16l1-4 8.5-8.5 3 3L8 15zM12 5l3 3',
  mosaic: 'M4 4h12v12H4zM4 8h12M4 12h12M8 4v12M12 4v12',
  text: 'M5 5h10M10 5v11M7.5 16h5',
  counter: 'M10 3.5a6.5 6.5 0 1 1 0 13 6.5 6.5 0 0 1 0-13zM9 7.5l1.5-1v7',
  highlight: 'M3.5 8h13v5h-13zM6 15.5h8',
}

export const actionIcons = {
  undo: 'M7 5L3.5 8.5 7 12M3.5 8.5h8a4.5 4.5 0 0 1 0 9H9',
  redo: 'M13 5l3.5 3.5L13 12M16.5 8.5h-8a4.5 4.5 0 0 0 0 9H11',
  pin: 'M10 12v5M6 12h8l-1.5-3V4h-5v5z',
  ocr: 'M3.5 7V4h3M13.5 4h3v3M16.5 13v3h-3M6.5 16h-3v-3M7 8h6M10 8v5',
  long: 'M5 3.5h10v13H5zM10 7v6M8 11l2 2 2-2',
  translate: 'M3.5 5h7M7 3.5V5c0 3-1.5 5.5-3.5 6.5M5 8c1 1.5 2.5 2.5 4.5 3M10.5 16.5l3-8 3 8M11.5 14h4',
  saveAs: 'M10 3.5v9M6.5 9l3.5 3.5L13.5 9M4 14.5v2h12v-2',
  cancel: 'M5.5 5.5l9 9M14.5 5.5l-9 9',
  copy: 'M4.5 10.5l3.5 3.5 7.5-8',
}
