// Line drawings of the record bar's switches on a 20 × 20 grid (stroked, never filled).

export const recordIcons = {
  sys: 'M3.5 8v4h3l4 3.5v-11l-4 3.5zM13.5 7.5a3.5 3.5 0 0 1 0 5M15.5 5.5a6.5 6.5 0 0 1 0 9',
  mic: 'M10 3.5a2.5 2.5 0 0 1 2.5 2.5v4a2.5 2.5 0 0 1-5 0V6A2.5 2.5 0 0 1 10 3.5zM5.5 10a4.5 4.5 0 0 0 9 0M10 14.5v2.5',
  clicks: 'M8 8l7.5 3-3 1.2-1.2 3zM5.5 3.5l1 2M3.5 6.5l2 .8M9.5 3.5l-.6 2',
  camera: 'M3.5 6.5h9v7h-9zM12.5 9l4-2.5v7l-4-2.5',
  full: 'M3.5 7.5v-4h4M12.5 3.5h4v4M16.5 12.5v4h-4M7.5 16.5h-4v-4',
  cancel: 'M5.5 5.5l9 9M14.5 5.5l-9 9',
}
