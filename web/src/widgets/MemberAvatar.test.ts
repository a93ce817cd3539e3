import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import MemberAvatar from './MemberAvatar.vue'

describe('MemberAvatar', () => {
  it('with a picture: a round image of the size, empty alt text, no referrer, no background', () => {
    const avatar = mount(MemberAvatar, { props: { src: 'https://cdn.example/a.png', name: 'Ann', seed: 1, size: 40 } })
    const img = avatar.find('img.kr-avatar')
    expect(img.attributes()).toMatchObject({ alt: '', referrerpolicy: 'no-referrer', width: '40', height: '40' })
    expect((img.element as HTMLElement).style.background).toBe('')
  })

  it('without a picture: the initial on the seed colour at 46 % of the size, hidden from assistive technology', () => {
    const avatar = mount(MemberAvatar, { props: { name: 'ann', seed: 'abc', size: 40 } })
    const letter = avatar.find('.kr-avatar.letter')
    expect(letter.text()).toBe('A')
    expect(letter.attributes('aria-hidden')).toBe('true')
    const style = (letter.element as HTMLElement).style
    expect(style.fontSize).toBe('18px')
    expect(style.width).toBe('40px')
    expect(['#d6336c', 'rgb(214, 51, 108)']).toContain(style.background.trim())
  })

  it('defaults to 32 px and "?" for a name of only spaces', () => {
    const avatar = mount(MemberAvatar, { props: { name: '   ' } })
    const letter = avatar.find('.letter')
    expect(letter.text()).toBe('?')
    expect((letter.element as HTMLElement).style.width).toBe('32px')
    expect((letter.element as HTMLElement).style.fontSize).toBe('15px')
  })
})
