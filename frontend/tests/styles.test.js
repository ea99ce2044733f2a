import { readdirSync, readFileSync } from 'node:fs'
import path from 'node:path'
import { describe, expect, it } from 'vitest'

// The page's stylesheets read every colour from the tokens of styles.css.
const SRC = path.resolve(import.meta.dirname, '../src')
const filesUnder = (dir) =>
  readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? filesUnder(path.join(dir, e.name)) : [path.join(dir, e.name)]))
const sources = filesUnder(SRC).filter((f) => /\.(css|jsx?)$/.test(f))
const text = (f) => readFileSync(f, 'utf8')
const relative = (f) => path.relative(SRC, f)

describe('stylesheets', () => {
  // The phone's shell sets the insets of its screen on the page; nothing here does.
  const FROM_THE_PHONE = ['--android-inset-top', '--android-inset-bottom', '--android-inset-left', '--android-inset-right']

  it('every custom property read is defined: in a stylesheet, an inline style or by the page', () => {
    const defined = new Set(FROM_THE_PHONE)
    for (const f of sources) for (const m of text(f).matchAll(/(--[\w-]+)['"]?\s*:|setProperty\(\s*['"](--[\w-]+)/g)) defined.add(m[1] || m[2])
    const undefinedReads = sources.flatMap((f) =>
      [...text(f).matchAll(/var\((--[\w-]+)/g)].filter((m) => !defined.has(m[1])).map((m) => `${relative(f)}: ${m[1]}`))
    expect(undefinedReads).toEqual([])
  })

  it('the components\' stylesheets write no colour of their own', () => {
    const literal = /#[0-9a-fA-F]{3,8}\b|rgba?\(\s*\d/g
    const found = sources
      .filter((f) => f.endsWith('.css') && relative(f) !== 'styles.css')
      .flatMap((f) => (text(f).match(literal) || []).map((c) => `${relative(f)}: ${c}`))
    expect(found).toEqual([])
  })
})
