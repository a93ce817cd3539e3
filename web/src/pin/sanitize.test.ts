// @vitest-environment jsdom
import { describe, expect, it } from 'vitest'
import { cutStyle, renderRich, sanitizeHtml } from './sanitize'

describe('sanitizeHtml', () => {
  const cases: Array<[string, string, string]> = [
    ['a script alone leaves nothing', '<script>alert(1)</script>', ''],
    ['dropped tags go with their content', '<p>a<style>p{}</style><svg><text>s</text></svg><math><mi>x</mi></math>b</p>', '<p>ab</p>'],
    ['form controls go', '<form><input value="x"><button>go</button></form><textarea>t</textarea>k', 'k'],
    ['a link keeps its text and loses its target', '<a href="https://x.test" target="_blank">t</a>', '<a target="_blank">t</a>'],
    ['event handlers go', '<b onclick="x()" OnMouseOver="y()">b</b>', '<b>b</b>'],
    ['id and class go', '<i id="a" class="b">i</i>', '<i>i</i>'],
    ['an https image keeps its source', '<img src="https://x.test/a.png">', '<img src="https://x.test/a.png">'],
    ['a data image keeps its source', '<img src="data:image/png;base64,AA">', '<img src="data:image/png;base64,AA">'],
    ['a file image loses its source', '<img src="file:///etc/passwd">', '<img>'],
    ['srcset goes', '<img srcset="a.png 2x">', '<img>'],
    ['javascript: values go whatever the attribute', '<span title=" JavaScript:x">s</span>', '<span>s</span>'],
    ['margin and width are cut, max-width stays', '<p style="margin: 4px; max-width: 50%">p</p>', '<p style=" max-width: 50%">p</p>'],
    ['margin-top and line-height stay', '<p style="margin-top:2px;line-height:2">p</p>', '<p style="margin-top:2px;line-height:2">p</p>'],
    ['upper-case names are cut too', '<p style="color:red; POSITION : fixed; HEIGHT:9px">p</p>', '<p style="color:red;">p</p>'],
    ['nested content is walked', '<div><div onload="x"><script>1</script><u>u</u></div></div>', '<div><div><u>u</u></div></div>'],
  ]
  it.each(cases)('%s', (_what, html, want) => {
    expect(sanitizeHtml(html)).toBe(want)
  })
})

describe('cutStyle', () => {
  it.each([
    ['width:1px', ''],
    ['color:red;width:1px;float:left', 'color:red;'],
    ['min-width: 3px ;color:blue', 'color:blue'],
    ['max-width:9px', 'max-width:9px'],
  ])('%s', (style, want) => expect(cutStyle(style)).toBe(want))
})

describe('renderRich', () => {
  it('moves the kept declarations to CSSOM and leaves no style attribute', () => {
    const target = document.createElement('div')
    renderRich(target, sanitizeHtml('<p style="color: rgb(1, 2, 3); margin: 9px">x</p>'))
    const p = target.querySelector('p') as HTMLElement
    expect(p.style.color).toBe('rgb(1, 2, 3)')
    expect(p.style.margin).toBe('')
  })
})
