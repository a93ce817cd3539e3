// Display names of the translation languages: the catalogue's "desktop.lang." text,
// else the web view's own name in the UI language, else the code.

import { useI18n } from 'vue-i18n'

export function useLanguageName(): (code: string) => string {
  const { t, te, locale } = useI18n()
  return (code: string) => {
    if (code === '') return ''
    const key = `desktop.lang.${code}`
    if (te(key) || te(key, 'zh-CN')) return t(key)
    try {
      return new Intl.DisplayNames([locale.value], { type: 'language' }).of(code) ?? code
    } catch {
      return code
    }
  }
}
