import { enableAutoUnmount, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { CoreFailure, enTexts, flush, installOcrCore, type OcrCore } from '../ocr/testing'
import EnCard from './EnCard.vue'
import JaCard from './JaCard.vue'
import type { EnglishWord, JapaneseWord } from './cards'

enableAutoUnmount(afterEach)

let core: OcrCore
let played: string[]

beforeEach(() => {
  core = installOcrCore()
  core.answer('api_base', 'https://api.test')
  played = []
  vi.stubGlobal(
    'Audio',
    class {
      constructor(src: string) {
        played.push(src)
      }
      play() {
        return Promise.resolve()
      }
      pause() {}
    },
  )
})

afterEach(() => vi.unstubAllGlobals())

export const run: EnglishWord = {
  id: 11,
  word: 'run',
  pos: 'v.',
  ipaUk: 'rʌn',
  ipaUs: 'rən',
  audio: { uk: '/a/run-uk.mp3', us: 'https://cdn.test/run-us.mp3' },
  translation: '跑\n  \n经营\n运行',
  brief: '跑；经营',
  exchange: [
    { word: 'ran', kind: 'p' },
    { word: 'running', kind: 'i' },
  ],
  image: { path: '/img/run.png' },
  parts: [
    { k: 'prefix', t: 're', m: 'again' },
    { k: 'root', t: 'run', m: 'move fast' },
    { k: 'suffix', t: 'ing', m: 'doing' },
  ],
  aid: {
    examples: [
      { en: 'I run.', zh: '我跑。' },
      { en: 'She runs a shop.', zh: '她开店。' },
      { en: 'third', zh: '第三' },
    ],
    audio: [{ us: '/ex/1-us.mp3', uk: '/ex/1-uk.mp3' }, null],
  },
  starred: false,
}

const mountEn = async (props: Record<string, unknown> = {}) => {
  const card = mount(EnCard, {
    props: { word: run, q: 'run', app: { name: 'Editor', title: 'notes.txt' }, ...props } as never,
    global: { plugins: [enTexts()] },
  })
  await flush()
  return card
}

const named = (name: string) => core.commands().filter((c) => c.cmd === name)

describe('EnCard: the form line', () => {
  it.each([
    ['a listed inflection names its kind', 'Running', 'Running is the present participle of run'],
    ['an unlisted form shows an arrow', 'runs', 'runs → run'],
    ['the headword in other case shows none', 'RUN', ''],
  ])('%s', async (_name, q, line) => {
    const card = await mountEn({ q })
    const form = card.find('[data-testid="form-line"]')
    expect(form.exists() ? form.text() : '').toBe(line)
  })
})

describe('EnCard: meanings', () => {
  const six = { ...run, id: 12, translation: 'a\nb\nc\nd\ne\nf' }

  it('shows four of six with "2 more", all after a click, and collapses for the next word', async () => {
    const card = await mountEn({ word: six })
    expect(card.findAll('[data-testid="meanings"] li')).toHaveLength(4)
    expect(card.find('[data-testid="more"]').text()).toBe('2 more')
    await card.find('[data-testid="more"]').trigger('click')
    expect(card.findAll('[data-testid="meanings"] li')).toHaveLength(6)
    expect(card.find('[data-testid="more"]').text()).toBe('Show less')
    await card.setProps({ word: { ...six, id: 13 } } as never)
    await flush()
    expect(card.findAll('[data-testid="meanings"] li')).toHaveLength(4)
  })

  it('drops blank lines and has no link with four or fewer', async () => {
    const card = await mountEn()
    expect(card.findAll('[data-testid="meanings"] li').map((li) => li.text())).toEqual(['跑', '经营', '运行'])
    expect(card.find('[data-testid="more"]').exists()).toBe(false)
  })
})

describe('EnCard: sound, parts, examples, picture', () => {
  it('plays each accent from its own recording, relative paths from the API base', async () => {
    const card = await mountEn()
    expect(card.find('[data-testid="pron-uk"]').text()).toContain('/rʌn/')
    await card.find('[data-testid="pron-uk"]').trigger('click')
    await card.find('[data-testid="pron-us"]').trigger('click')
    await flush()
    expect(played).toEqual(['https://api.test/a/run-uk.mp3', 'https://cdn.test/run-us.mp3'])
  })

  it('shows the phonetic text only when neither IPA is there', async () => {
    const bare = { ...run, id: 14, ipaUk: null, ipaUs: null, audio: null, phonetic: 'rʌn!' }
    const card = await mountEn({ word: bare })
    expect(card.find('[data-testid="pron-uk"]').exists()).toBe(false)
    expect(card.text()).toContain('/rʌn!/')
  })

  it('colours prefixes and suffixes and shows two examples, the speaker only where a recording is', async () => {
    const card = await mountEn()
    expect(card.findAll('.part').map((p) => p.classes()[1])).toEqual(['prefix', 'root', 'suffix'])
    const examples = card.findAll('[data-testid="example"]')
    expect(examples).toHaveLength(2)
    expect(examples[0].find('button').exists()).toBe(true)
    expect(examples[1].find('button').exists()).toBe(false)
    await examples[0].find('button').trigger('click')
    await flush()
    expect(played).toEqual(['https://api.test/ex/1-us.mp3'])
  })

  it('removes a picture that fails to load', async () => {
    const card = await mountEn()
    const img = card.find('[data-testid="picture"]')
    expect(img.attributes('src')).toBe('https://api.test/img/run.png')
    await img.trigger('error')
    expect(card.find('[data-testid="picture"]').exists()).toBe(false)
  })
})

describe('EnCard: word book, copy, study, recent', () => {
  it('stars with the source of the app, then unstars without it', async () => {
    core.answerApi('/plugin/vocab/x/star', {})
    const card = await mountEn()
    await card.find('[data-testid="star"]').trigger('click')
    await flush()
    expect(card.find('[data-testid="star"]').text()).toBe('Added ✓')
    await card.find('[data-testid="star"]').trigger('click')
    await flush()
    expect(core.api('/plugin/vocab/x/star').map((a) => a.body)).toEqual([
      { wordId: 11, on: true, title: 'Editor · notes.txt', url: 'app://Editor' },
      { wordId: 11, on: false },
    ])
    expect(card.find('[data-testid="star"]').text()).toBe('Add to word book')
  })

  it('a failed star keeps the state, shows the message and can be pressed again', async () => {
    core.answerApi('/plugin/vocab/x/star', new CoreFailure({ code: 500, message: 'book is full' }))
    const card = await mountEn()
    await card.find('[data-testid="star"]').trigger('click')
    await flush()
    expect(card.find('[data-testid="star"]').text()).toBe('Add to word book')
    expect(card.find('[data-testid="card-note"]').text()).toBe('book is full')
    expect(card.find('[data-testid="star"]').attributes('disabled')).toBeUndefined()
  })

  it('copies the word and its brief, opens the study page, and records one recent look-up per word', async () => {
    const card = await mountEn()
    await card.find('[data-testid="copy"]').trigger('click')
    await card.find('[data-testid="study"]').trigger('click')
    await flush()
    expect(named('copy_text')[0].args).toEqual({ text: 'run  跑；经营' })
    expect(card.find('[data-testid="card-note"]').text()).toBe('Copied')
    expect(named('open_web')[0].args).toEqual({ page: 'plugin:vocab' })
    await card.setProps({ word: { ...run, id: 15, word: 'walk', brief: '走', starred: true } } as never)
    await flush()
    expect(named('recent_add').map((c) => c.args.item)).toEqual([
      { plugin: 'vocab', word: 'run', brief: '跑；经营' },
      { plugin: 'vocab', word: 'walk', brief: '走' },
    ])
    expect(card.find('[data-testid="card-note"]').exists()).toBe(false)
    expect(card.find('[data-testid="star"]').text()).toBe('Added ✓')
  })
})

const neko: JapaneseWord = {
  id: 'j1',
  display: '食べる',
  kana: 'たべる',
  romaji: 'taberu',
  furigana: [{ t: '食', r: 'た' }, { t: 'べる' }],
  level: 5,
  audio: { ryo: '/ja/ryo.mp3', kazuha: '/ja/kazuha.mp3' },
  zh: ['吃', '食用', '生活', '过日子', '第五'],
  en: ['eat'],
  zhShort: '吃',
  examples: [
    { ja: 'ご飯を食べる。', zh: '吃饭。', audio: { ryo: '/ja/ex1.mp3' } },
    { ja: '二', zh: '二', audio: null },
    { ja: '三', zh: '三' },
  ],
}

const mountJa = async (props: Record<string, unknown> = {}) => {
  const card = mount(JaCard, {
    props: { word: neko, starred: true, app: null, ...props } as never,
    global: { plugins: [enTexts()] },
  })
  await flush()
  return card
}

describe('JaCard', () => {
  it('shows the written form as ruby with the level, and plays the kazuha voice', async () => {
    const card = await mountJa()
    expect(card.findAll('ruby')).toHaveLength(2)
    expect(card.find('rt').text()).toBe('た')
    expect(card.find('[data-testid="level"]').text()).toBe('N5')
    expect(card.find('[data-testid="headword"]').attributes('lang')).toBe('ja')
    await card.find('[data-testid="listen"]').trigger('click')
    await flush()
    expect(played).toEqual(['https://api.test/ja/kazuha.mp3'])
  })

  it('shows the reading once for a word written in kana', async () => {
    const card = await mountJa({ word: { ...neko, display: 'たべる', furigana: [] } })
    expect(card.find('[data-testid="headword"]').text()).toBe('たべる')
    expect(card.find('[data-testid="kana"]').exists()).toBe(false)
    expect(card.find('[data-testid="listen"]').text()).toContain('taberu')
  })

  it.each([
    ['Chinese meanings first, four at most', neko, ['吃', '食用', '生活', '过日子']],
    ['English meanings when there is no Chinese one', { ...neko, zh: [] }, ['eat']],
  ])('%s', async (_name, word, meanings) => {
    const card = await mountJa({ word })
    expect(card.findAll('[data-testid="meanings"] li').map((li) => li.text())).toEqual(meanings)
  })

  it.each([
    ['with a meaning', neko, '食べる（たべる）  吃'],
    ['without meanings', { ...neko, zh: [], en: [] }, '食べる（たべる）  '],
  ])('copies the form, the reading and the first meaning %s', async (_name, word, text) => {
    const card = await mountJa({ word })
    await card.find('[data-testid="copy"]').trigger('click')
    await flush()
    expect(named('copy_text')[0].args).toEqual({ text })
  })

  it('starts from the given star state, unstars through nihongo and records the word once', async () => {
    core.answerApi('/plugin/nihongo/x/star', {})
    const card = await mountJa()
    expect(card.find('[data-testid="star"]').text()).toBe('Added ✓')
    await card.find('[data-testid="star"]').trigger('click')
    await card.find('[data-testid="study"]').trigger('click')
    await flush()
    expect(core.api('/plugin/nihongo/x/star')[0].body).toEqual({ wordId: 'j1', on: false })
    expect(named('open_web')[0].args).toEqual({ page: 'plugin:nihongo' })
    expect(named('recent_add').map((c) => c.args.item)).toEqual([{ plugin: 'nihongo', word: '食べる', brief: '吃' }])
    expect(card.findAll('[data-testid="example"]')).toHaveLength(2)
  })
})
