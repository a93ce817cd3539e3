import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { CoreFailure, installFakeCore, type FakeCore } from './fakeCore'
import {
  appVersion,
  installDragRegions,
  listenFileDrop,
  popupMenu,
  windowOuterPosition,
  windowScaleFactor,
  type FileDropEvent,
} from './host'

let core: FakeCore
beforeEach(() => {
  core = installFakeCore()
})

describe('host services', () => {
  it('ask the host by operation key', async () => {
    core.answer('app|version', '1.4.2')
    core.answer('window|outer_position', { x: 120, y: 40 })
    core.answer('window|scale_factor', 2)
    await expect(appVersion()).resolves.toBe('1.4.2')
    await expect(windowOuterPosition()).resolves.toEqual({ x: 120, y: 40 })
    await expect(windowScaleFactor()).resolves.toBe(2)
    expect(core.hostCalls().map((c) => c.host)).toEqual([
      'app|version',
      'window|outer_position',
      'window|scale_factor',
    ])
  })

  it('a malformed position or scale does not reach the view as NaN', async () => {
    core.answer('window|outer_position', 'nowhere')
    core.answer('window|scale_factor', 0)
    await expect(windowOuterPosition()).resolves.toEqual({ x: 0, y: 0 })
    await expect(windowScaleFactor()).resolves.toBe(1)
  })
})

describe('popupMenu', () => {
  it('sends plain items and runs the operation of the chosen one only', async () => {
    const copy = vi.fn()
    const close = vi.fn()
    const thru = vi.fn()
    core.answer('menu|popup', (args: Record<string, unknown>) => {
      const items = args.items as { text?: string; id?: string; items?: { text?: string; id?: string }[] }[]
      return items[2].items?.find((item) => item.text === 'Close')?.id
    })
    await popupMenu([
      { kind: 'item', text: 'Copy', accelerator: 'Ctrl+C', run: copy },
      { kind: 'separator' },
      {
        kind: 'submenu',
        text: 'More',
        items: [
          { kind: 'check', text: 'Click Through', checked: true, run: thru },
          { kind: 'item', text: 'Close', enabled: false, run: close },
        ],
      },
    ])
    expect(core.hostCalls('menu|popup')[0].args).toEqual({
      items: [
        { type: 'item', id: '1', text: 'Copy', enabled: true, accelerator: 'Ctrl+C' },
        { type: 'separator' },
        {
          type: 'submenu',
          text: 'More',
          enabled: true,
          items: [
            { type: 'check', id: '2', text: 'Click Through', checked: true, enabled: true },
            { type: 'item', id: '3', text: 'Close', enabled: false },
          ],
        },
      ],
    })
    expect(close).toHaveBeenCalledTimes(1)
    expect(copy).not.toHaveBeenCalled()
    expect(thru).not.toHaveBeenCalled()
  })

  it('runs nothing when the menu is dismissed', async () => {
    const copy = vi.fn()
    core.answer('menu|popup', null)
    await popupMenu([{ kind: 'item', text: 'Copy', run: copy }])
    expect(copy).not.toHaveBeenCalled()
  })
})

describe('listenFileDrop', () => {
  it('routes drops once and maps the four drag events; the remover drops all four', async () => {
    const seen: FileDropEvent[] = []
    const remove = await listenFileDrop((event) => seen.push(event))
    expect(core.hostCalls('webview|drag_drop')).toHaveLength(1)
    expect(core.hostCalls('event|listen').map((c) => c.args.event)).toEqual([
      'kr://drag-enter',
      'kr://drag-over',
      'kr://drag-drop',
      'kr://drag-leave',
    ])
    window.__KR__?.emit('kr://drag-enter', { paths: ['/a.mp4', 7], position: { x: 5, y: 6 } })
    window.__KR__?.emit('kr://drag-over', { position: { x: 7, y: 8 } })
    window.__KR__?.emit('kr://drag-drop', { paths: ['/a.mp4'], position: { x: 9, y: 10 } })
    window.__KR__?.emit('kr://drag-leave', null)
    expect(seen).toEqual([
      { type: 'enter', paths: ['/a.mp4'], position: { x: 5, y: 6 } },
      { type: 'over', position: { x: 7, y: 8 } },
      { type: 'drop', paths: ['/a.mp4'], position: { x: 9, y: 10 } },
      { type: 'leave' },
    ])
    remove()
    expect(core.hostCalls('event|unlisten')).toHaveLength(4)
    window.__KR__?.emit('kr://drag-drop', { paths: ['/b.mp4'] })
    expect(seen).toHaveLength(4)
  })
})

describe('drag regions', () => {
  let uninstall: () => void = () => undefined
  afterEach(() => {
    uninstall()
    document.body.innerHTML = ''
  })

  function press(target: Element, button: number, detail: number): void {
    target.dispatchEvent(new MouseEvent('mousedown', { button, detail, bubbles: true }))
  }

  it('moves the window only for a left press directly on a marked element', () => {
    document.body.innerHTML =
      '<header data-kr-drag-region><span data-kr-drag-region>Title</span><button>Pin</button></header><p>x</p>'
    uninstall = installDragRegions(document)
    const header = document.querySelector('header') as Element
    const title = document.querySelector('span') as Element
    const button = document.querySelector('button') as Element
    const other = document.querySelector('p') as Element

    press(header, 0, 1)
    press(title, 0, 1)
    press(button, 0, 1)
    press(other, 0, 1)
    press(header, 2, 1)
    expect(core.hostCalls().map((c) => c.host)).toEqual(['window|start_dragging', 'window|start_dragging'])
  })

  it('the second press of a double click maximises instead of moving', () => {
    document.body.innerHTML = '<header data-kr-drag-region></header>'
    uninstall = installDragRegions(document)
    const header = document.querySelector('header') as Element
    press(header, 0, 1)
    press(header, 0, 2)
    expect(core.hostCalls().map((c) => c.host)).toEqual(['window|start_dragging', 'window|internal_toggle_maximize'])
  })

  it('a refused move is swallowed', async () => {
    core.answer('window|start_dragging', new CoreFailure('not permitted'))
    document.body.innerHTML = '<header data-kr-drag-region></header>'
    uninstall = installDragRegions(document)
    press(document.querySelector('header') as Element, 0, 1)
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(core.hostCalls('window|start_dragging')).toHaveLength(1)
  })
})
