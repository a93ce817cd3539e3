import { describe, expect, it } from 'vitest'
import {
  addSources,
  convertKey,
  failureDetail,
  failureText,
  formatBytes,
  parseTrimTime,
  readStoredOptions,
  rowsToRun,
  sourceMeta,
  sourceNote,
  startable,
  storedOptionsText,
  trimInvalid,
  type ConvertRow,
  type ConvertSource,
  type RowState,
} from './convert'

const info = (hasVideo: boolean, hasAudio: boolean) => ({
  duration: 75,
  width: 640,
  height: 360,
  fps: 25,
  hasVideo,
  hasAudio,
  playable: true,
  codec: 'avc1',
})
const source = (path: string, over: Partial<ConvertSource> = {}): ConvertSource => ({
  path,
  name: path.split('/').pop()!,
  size: 2048,
  info: info(true, true),
  error: null,
  ...over,
})
const row = (id: string, state: RowState, over: Partial<ConvertSource> = {}): ConvertRow => ({
  ...source(`/v/${id}.mov`, over),
  id,
  state,
  progress: 0,
  output: null,
  code: null,
})

describe('parseTrimTime', () => {
  it.each([
    ['', 0],
    ['  ', 0],
    ['90', 90],
    ['1:30', 90],
    ['90.5', 90.5],
    ['1:30.5', 90.5],
    ['1:02:03', 3723],
    [' 7 ', 7],
    ['1,5', null],
    ['abc', null],
    ['-5', null],
    ['1:', null],
  ])('%j is %j', (text, want) => {
    expect(parseTrimTime(text)).toBe(want)
  })

  it.each([
    ['', '', false],
    ['10', '', false],
    ['10', '0', false],
    ['10', '10', true],
    ['10', '5', true],
    ['0:10', '0:11', false],
    ['x', '', true],
    ['', '1,5', true],
  ])('start %j and end %j: invalid %s', (s, e, bad) => {
    expect(trimInvalid(parseTrimTime(s), parseTrimTime(e))).toBe(bad)
  })
})

describe('formatBytes', () => {
  it.each([
    [0, '1 KB'],
    [100, '1 KB'],
    [1536, '2 KB'],
    [1_572_864, '1.5 MB'],
    [3_221_225_472, '3.0 GB'],
    [2 ** 30 - 1, '1024.0 MB'],
  ])('%d bytes show as %s', (bytes, want) => {
    expect(formatBytes(bytes)).toBe(want)
  })
})

describe('addSources', () => {
  it.each([
    ['a new file gets a row', [], ['/v/a.mov'], 1],
    ['the same file twice before starting gives one row', [], ['/v/a.mov', '/v/a.mov'], 1],
    ['an idle row of the file takes no second', ['idle'], ['/v/a.mov'], 1],
    ['a done file is added again', ['done'], ['/v/a.mov'], 2],
    ['a running file is added again', ['running'], ['/v/a.mov'], 2],
  ] as const)('%s', (_, states, paths, want) => {
    let n = 0
    const rows = states.map((s) => ({ ...row('a', s as RowState), path: '/v/a.mov', id: `c${++n}` }))
    const out = addSources(rows, paths.map((p) => source(p)), () => `c${++n}`)
    expect(out).toHaveLength(want)
    const added = out.slice(rows.length)
    for (const r of added) expect(r).toMatchObject({ state: 'idle', progress: 0, output: null, code: null })
    expect(new Set(out.map((r) => r.id)).size).toBe(out.length)
  })
})

describe('startable rows', () => {
  it.each([
    ['idle', null, true],
    ['failed', null, true],
    ['cancelled', null, true],
    ['waiting', null, false],
    ['running', null, false],
    ['done', null, false],
    ['idle', 'format', false],
  ] as const)('a %s row with error %s: %s', (state, error, want) => {
    expect(startable(row('x', state, { error }))).toBe(want)
  })

  it.each([
    ['m4a', false, true, 'desktop.convert.noAudio'],
    ['gif', true, false, 'desktop.convert.noVideo'],
    ['mp4', true, false, 'desktop.convert.noVideo'],
    ['m4a', true, false, null],
    ['mp4', false, true, null],
  ] as const)('format %s, sound %s, picture %s: note %s, counted but sent only without a note', (format, audio, video, note) => {
    const r = row('x', 'idle', { info: info(video, audio) })
    expect(sourceNote(r, format)).toBe(note)
    expect(startable(r)).toBe(true)
    expect(rowsToRun([r], format)).toHaveLength(note ? 0 : 1)
  })
})

describe('texts', () => {
  const t = (k: string) => `<${k}>`
  it.each([
    [{ error: 'format' }, '<desktop.convert.errFormat>'],
    [{ error: 'unreadable' }, '<desktop.convert.errRead>'],
    [{ info: null }, '2 KB'],
    [{}, '1:15 · 640×360 · 2 KB'],
    [{ info: info(false, true) }, '1:15 · <desktop.convert.audioOnly> · 2 KB'],
  ])('sourceMeta of %j', (over, want) => {
    expect(sourceMeta(source('/v/a.mov', over as Partial<ConvertSource>), t)).toBe(want)
  })
  it.each([
    ['cancelled', 'desktop.convert.cancelled'],
    ['noAudio', 'desktop.convert.noAudio'],
    ['noVideo', 'desktop.convert.noVideo'],
    ['unsupported', 'desktop.convert.errFormat'],
    ['read: x', 'desktop.convert.failed'],
    [null, 'desktop.convert.failed'],
  ])('failureText of %j', (code, want) => {
    expect(failureText(code)).toBe(want)
  })
  it.each([
    ['write: /home/u/Videos: Permission denied', '/home/u/Videos: Permission denied'],
    ['read: Invalid argument', 'Invalid argument'],
    ['failed: ', ''],
    ['noVideo', ''],
    ['cancelled', ''],
    [null, ''],
  ])('failureDetail of %j', (code, want) => {
    expect(failureDetail(code)).toBe(want)
  })
})

describe('stored options', () => {
  it.each([
    ['nothing stored', null, {}],
    ['not JSON', '{', {}],
    ['every field valid', '{"format":"gif","height":480,"quality":"small","mute":true,"gifWidth":320,"gifFps":30}',
      { format: 'gif', height: 480, quality: 'small', mute: true, gifWidth: 320, gifFps: 30 }],
    ['values off the lists', '{"format":"webm","height":360,"quality":"x","mute":"yes","gifWidth":100,"gifFps":7}', {}],
    ['trim is never read', '{"start":5,"end":9}', {}],
  ])('%s', (_, text, over) => {
    const want = { format: 'mp4', height: 720, quality: 'medium', mute: false, start: 0, end: 0, gifWidth: 480, gifFps: 10, ...over }
    expect(readStoredOptions(text)).toEqual(want)
  })
  it('writes no trim', () => {
    expect(JSON.parse(storedOptionsText({ ...readStoredOptions(null), start: 5, end: 9 }))).not.toHaveProperty('start')
  })
})

describe('key map', () => {
  it.each([
    ['pc', { key: 'o', ctrlKey: true, metaKey: false }, 'add'],
    ['pc', { key: 'w', ctrlKey: true, metaKey: false }, 'close'],
    ['pc', { key: 'o', ctrlKey: false, metaKey: true }, null],
    ['mac', { key: 'o', ctrlKey: false, metaKey: true }, 'add'],
    ['mac', { key: 'w', ctrlKey: true, metaKey: false }, null],
    ['pc', { key: 'x', ctrlKey: true, metaKey: false }, null],
  ] as const)('%s %j', (style, input, want) => {
    expect(convertKey(input, style)).toBe(want)
  })
})
