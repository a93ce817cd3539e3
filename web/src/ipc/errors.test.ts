import { describe, expect, it } from 'vitest'
import { errorCodeOf, errorText } from './errors'

describe('errorText and errorCodeOf', () => {
  const cases: [string, unknown, string, number][] = [
    ['a plain text gives itself and -1', 'no image', 'no image', -1],
    ['a service error gives its message and code', { code: 401, message: 'Please sign in first' }, 'Please sign in first', 401],
    ['a store error has a word code, which is no number', { code: 'store', message: 'disk full' }, 'disk full', -1],
    ['a library error without a message reads as JSON text', { code: 'failed', detail: 'x' }, '{"code":"failed","detail":"x"}', -1],
    ['a numeric text code counts as that number', { code: '4031', message: 'verify' }, 'verify', 4031],
    ['a code of zero is a code', { code: 0, message: 'ok?' }, 'ok?', 0],
    ['a thrown Error gives its message', new Error('boom'), 'boom', -1],
    ['a message that is not text is turned into text', { code: 2, message: 42 }, '42', 2],
    ['null gives "null" and -1', null, 'null', -1],
    ['undefined gives "undefined" and -1', undefined, 'undefined', -1],
    ['a number gives its text and -1 (only members count as codes)', 500, '500', -1],
    ['a code that is not finite counts as -1', { code: Number.NaN }, '{"code":null}', -1],
  ]
  it.each(cases)('%s', (_name, error, text, code) => {
    expect(errorText(error)).toBe(text)
    expect(errorCodeOf(error)).toBe(code)
  })
})
