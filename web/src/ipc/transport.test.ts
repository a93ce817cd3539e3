import { reactive } from 'vue'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { invokeCommand, listenEvent } from './core'
import { CoreFailure, installFakeCore, settle, type FakeCore } from './fakeCore'
import { fileUrl, snipUrl } from './transport'

let core: FakeCore
beforeEach(() => {
  core = installFakeCore()
})

describe('invokeCommand', () => {
  it('resolves with the value of the reply envelope', async () => {
    core.answer('default_save_dir', '/home/u/Pictures')
    await expect(invokeCommand('default_save_dir')).resolves.toBe('/home/u/Pictures')
  })

  it('sends an empty argument object for a command without arguments', async () => {
    await invokeCommand('rec_stop')
    expect(core.posted).toEqual([{ cmd: 'rec_stop', args: {} }])
  })

  it('resolves null when the core answers nothing', async () => {
    core.answer('rec_stop', undefined)
    await expect(invokeCommand('rec_stop')).resolves.toBeNull()
  })

  const failures: [string, unknown][] = [
    ['a plain text', 'unknown permission x'],
    ['a service error object', { code: 401, message: 'Please sign in first' }],
    ['a shortcut error object', { code: 'shortcut', error: { which: 'snip', reason: 'taken' } }],
    ['a library error object', { code: 'failed', detail: 'x' }],
  ]
  it.each(failures)('rejects with %s itself, not an Error wrapper', async (_name, error) => {
    core.answer('save_settings', new CoreFailure(error))
    const reason = await invokeCommand('save_settings', { settings: {} }).catch((e: unknown) => e)
    expect(reason).not.toBeInstanceOf(Error)
    expect(reason).toEqual(error)
  })

  it('rejects with a text when the page has no core bridge', async () => {
    window.webkit = undefined
    const reason = await invokeCommand('platform_info').catch((e: unknown) => e)
    expect(typeof reason).toBe('string')
  })

  it('rejects with the message text when the bridge itself throws', async () => {
    window.webkit = {
      messageHandlers: {
        kr: {
          postMessage: () => {
            throw new Error('bridge down')
          },
        },
      },
    }
    await expect(invokeCommand('platform_info')).rejects.toBe('bridge down')
  })

  it('rejects when the reply is not an envelope', async () => {
    window.webkit = { messageHandlers: { kr: { postMessage: async () => 'hello' } } }
    const reason = await invokeCommand('platform_info').catch((e: unknown) => e)
    expect(typeof reason).toBe('string')
  })

  it('posts reactive view state as plain JSON', async () => {
    const settings = reactive({ uiLang: 'en', shot: { format: 'png', skip: undefined } })
    await invokeCommand('save_settings', { settings })
    const sent = core.commands()[0].args
    expect(JSON.stringify(sent)).toBe('{"settings":{"uiLang":"en","shot":{"format":"png"}}}')
  })

  it('rejects a raw-body reply that is not JSON with a text', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('<html>')))
    const reason = await invokeCommand('ocr_image', new Uint8Array([1])).catch((e: unknown) => e)
    expect(typeof reason).toBe('string')
  })

  it('sends a file as its bytes, never as a file-backed body', async () => {
    const fetched = vi.fn(async (_url: string, _init: RequestInit) => new Response('{"ok":true,"value":null}'))
    vi.stubGlobal('fetch', fetched)
    await invokeCommand('ocr_image', new File([new Uint8Array([7, 8, 9])], 'shot.png', { type: 'image/png' }))
    const body = fetched.mock.calls[0][1].body
    expect(body).toBeInstanceOf(Uint8Array)
    expect(Array.from(body as Uint8Array)).toEqual([7, 8, 9])
  })

  it('sends a raw-body command whose body is missing with an empty body', async () => {
    await expect(invokeCommand('ocr_image', null)).rejects.toBe('no image')
    expect(core.raw[0].body.length).toBe(0)
  })
})

describe('listenEvent', () => {
  it('subscribes in the host once per name and delivers {event, payload}', async () => {
    const seen: unknown[] = []
    await listenEvent('rec:tick', (e) => seen.push(e))
    await listenEvent('rec:tick', () => undefined)
    expect(core.hostCalls('event|listen')).toEqual([{ host: 'event|listen', args: { event: 'rec:tick' } }])
    window.__KR__?.emit('rec:tick', { secs: 3 })
    expect(seen).toEqual([{ event: 'rec:tick', payload: { secs: 3 } }])
  })

  it('resolves only after the host has put the subscription in place', async () => {
    const release = core.hold('event|listen')
    let resolved = false
    const pending = listenEvent('panel:show', () => undefined).then(() => {
      resolved = true
    })
    await settle()
    expect(resolved).toBe(false)
    release()
    await pending
    expect(resolved).toBe(true)
  })

  it('runs handlers in arrival order, and one that throws does not stop the others', async () => {
    const order: string[] = []
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined)
    await listenEvent('clips:changed', () => order.push('a'))
    await listenEvent('clips:changed', () => {
      throw new Error('broken view')
    })
    await listenEvent('clips:changed', () => order.push('c'))
    window.__KR__?.emit('clips:changed', null)
    window.__KR__?.emit('clips:changed', null)
    expect(order).toEqual(['a', 'c', 'a', 'c'])
    expect(log).toHaveBeenCalled()
  })

  it('unlisten drops the handler, and unsubscribes in the host only with the last one', async () => {
    const first = vi.fn()
    const second = vi.fn()
    const removeFirst = await listenEvent('convert:progress', first)
    const removeSecond = await listenEvent('convert:progress', second)

    removeFirst()
    window.__KR__?.emit('convert:progress', 1)
    expect(first).not.toHaveBeenCalled()
    expect(second).toHaveBeenCalledTimes(1)
    expect(core.hostCalls('event|unlisten')).toHaveLength(0)

    removeSecond()
    removeSecond()
    expect(core.hostCalls('event|unlisten')).toEqual([{ host: 'event|unlisten', args: { event: 'convert:progress' } }])
    window.__KR__?.emit('convert:progress', 2)
    expect(second).toHaveBeenCalledTimes(1)
  })

  it('subscribes in the host again after the last handler went away', async () => {
    const remove = await listenEvent('video:pending', () => undefined)
    remove()
    await listenEvent('video:pending', () => undefined)
    expect(core.hostCalls('event|listen').map((c) => c.host)).toEqual(['event|listen', 'event|listen'])
  })

  it('rejects when the host refuses the subscription and keeps no handler', async () => {
    core.answer('event|listen', new CoreFailure('not allowed'))
    const handler = vi.fn()
    await expect(listenEvent('rec:card', handler)).rejects.toBe('not allowed')
    window.__KR__?.emit('rec:card', {})
    expect(handler).not.toHaveBeenCalled()
  })

  it('an event with no handler is ignored', () => {
    expect(() => window.__KR__?.emit('nobody:listens', 1)).not.toThrow()
  })
})

describe('resource addresses', () => {
  const cases: [string, string, string][] = [
    ['display 0 screen keeps its slash inside the path', 'screen/0', 'snip://localhost/screen%2F0'],
    ['a pin image', 'pin/1714550000000001', 'snip://localhost/pin%2F1714550000000001'],
    ['spaces and non-ASCII are encoded', 'long/a b/é', 'snip://localhost/long%2Fa%20b%2F%C3%A9'],
  ]
  it.each(cases)('snipUrl: %s', (_name, path, url) => {
    expect(snipUrl(path)).toBe(url)
    expect(new URL(snipUrl(path) + '?s=5').pathname.replace(/^\/+/, '')).toBe(url.replace('snip://localhost/', ''))
  })

  it('fileUrl keeps the whole path in one component', () => {
    expect(fileUrl('/tmp/a?b#c.mp4')).toBe('kr-file://localhost/%2Ftmp%2Fa%3Fb%23c.mp4')
  })
})
