import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const invoke = vi.fn()
vi.mock('../ipc/core', () => ({ invokeCommand: (...args: unknown[]) => invoke(...args), listenEvent: vi.fn() }))

import { languagePairs, pairStatus, preparePair, TranslateError, translateText } from './translate'

async function failure(p: Promise<unknown>): Promise<TranslateError> {
  try {
    await p
  } catch (e) {
    return e as TranslateError
  }
  throw new Error('resolved')
}

beforeEach(() => invoke.mockReset())
// Other page modules may call the core later on their own; they must not meet a failing stand-in.
afterEach(() => invoke.mockReset())

describe('translateText on the device', () => {
  it('refuses the same language before calling the core', async () => {
    const e = await failure(translateText('local', 'hi', 'en', 'en', true))
    expect([e.kind, e.from, e.to]).toEqual(['same', 'en', 'en'])
    expect(invoke).not.toHaveBeenCalled()
  })

  it('resolves with the target the core reports', async () => {
    invoke.mockResolvedValue({ ok: true, text: 'Hola', from: 'en', to: 'es-ES', code: null })
    await expect(translateText('local', 'hi', 'en', 'es', false)).resolves.toEqual({
      text: 'Hola', via: 'local', from: 'en', to: 'es-ES',
    })
    expect(invoke).toHaveBeenCalledWith('translate_local', { text: 'hi', from: 'en', to: 'es', alt: '' })
  })

  it.each([
    ['notInstalled', 'notInstalled', 'notInstalled'],
    ['sameLanguage', 'same', 'same'],
    ['unableToIdentifyLanguage', 'unidentified', 'unidentified'],
    ['unsupportedLanguagePairing', 'unsupported', 'unsupported'],
    ['unsupportedSourceLanguage', 'unsupported', 'unsupported'],
    ['unsupportedTargetLanguage', 'unsupported', 'unsupported'],
    ['internalError', 'failed', 'internalError'],
    [null, 'failed', ''],
  ])('maps the code %s to %s', async (code, kind, message) => {
    invoke.mockResolvedValue({ ok: false, text: null, from: 'en', to: 'ja', code })
    const e = await failure(translateText('local', 'hi', 'en', 'ja', false))
    expect([e.kind, e.from, e.to, e.message]).toEqual([kind, 'en', 'ja', message])
  })

  it('takes an ok answer with an empty text as a failure with an empty message', async () => {
    invoke.mockResolvedValue({ ok: true, text: '', from: 'en', to: 'es', code: null })
    const e = await failure(translateText('local', 'hi', 'en', 'es', false))
    expect([e.kind, e.message]).toEqual(['failed', ''])
  })

  it('says noLocal when the system has no bridge, failed for other rejections', async () => {
    invoke.mockRejectedValueOnce({ code: 'unsupported', detail: 'macOS 26' })
    const a = await failure(translateText('local', 'hi', 'en', 'es', false))
    expect([a.kind, a.message, a.from, a.to]).toEqual(['noLocal', 'macOS 26', '', ''])
    invoke.mockRejectedValueOnce({ code: 'failed', detail: 'missing field `ok`' })
    const b = await failure(translateText('local', 'hi', 'en', 'es', false))
    expect([b.kind, b.message]).toEqual(['failed', 'missing field `ok`'])
  })
})

describe('translateText in the cloud', () => {
  it('refuses the same language first, then a signed-out user, without a service call', async () => {
    expect((await failure(translateText('cloud', 'hi', 'ja', 'ja', false))).kind).toBe('same')
    expect((await failure(translateText('cloud', 'hi', 'en', 'ja', false))).kind).toBe('login')
    expect(invoke).not.toHaveBeenCalled()
  })

  it('sends the whole text as one line and takes the first translated line', async () => {
    invoke.mockResolvedValue({ tr: ['こんにちは', 'x'] })
    await expect(translateText('cloud', 'hello', 'en', 'ja', true)).resolves.toEqual({
      text: 'こんにちは', via: 'cloud', from: 'en', to: 'ja',
    })
    expect(invoke).toHaveBeenCalledWith('api_call', {
      method: 'POST', path: '/translate/text', query: null, body: { from: 'en', to: 'ja', lines: ['hello'] },
    })
  })

  it('fails on an answer without a first translated line', async () => {
    for (const answer of [{ tr: [] }, {}, null]) {
      invoke.mockResolvedValue(answer)
      const e = await failure(translateText('cloud', 'hello', 'en', 'ja', true))
      expect(e.kind).toBe('failed')
    }
  })

  it('maps service error codes: 401 login, 4108 consent, others failed with the message', async () => {
    const rows: [number, string, string][] = [
      [401, 'login', 'login'],
      [4108, 'consent', 'consent'],
      [500, 'failed', 'Server busy'],
    ]
    const got: string[] = []
    for (const [code] of rows) {
      invoke.mockImplementation(() => {
        throw { code, message: 'Server busy' }
      })
      const e = await failure(translateText('cloud', 'hello', 'en', 'ja', true))
      got.push(`${e.kind}|${e.message}`)
    }
    expect(got).toEqual(rows.map(([, kind, message]) => `${kind}|${message}`))
  })
})

describe('language packs', () => {
  it('builds both directions of two different languages, none of one', () => {
    expect(languagePairs('en', 'ja')).toEqual([['en', 'ja'], ['ja', 'en']])
    expect(languagePairs('ja', 'ja')).toEqual([])
  })

  it('passes the core rejection of a download through unchanged', async () => {
    invoke.mockRejectedValue({ code: 'failed', detail: 'userCancelled' })
    await expect(preparePair('en', 'es', 't', 'm')).rejects.toEqual({ code: 'failed', detail: 'userCancelled' })
    invoke.mockResolvedValue(['installed'])
    await expect(pairStatus([['en', 'es']])).resolves.toEqual(['installed'])
  })
})
