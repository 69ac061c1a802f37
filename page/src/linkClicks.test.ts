// The shell injects src/shell/js/link_click.js into every page load so that
// links leave the webview for the system browser. It is plain script, so it
// is exercised here, in the page's DOM test environment, against the rules a
// player relies on.
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { afterEach, beforeAll, describe, expect, it } from 'vitest'

type Install = (document: Document, openUrl: (url: string) => void) => void

const scriptPath = resolve(__dirname, '../../src/shell/js/link_click.js')
let opened: string[] = []
let install: Install

beforeAll(() => {
  // The file is one function expression taking (document, openUrl).
  install = (0, eval)(readFileSync(scriptPath, 'utf8')) as Install
  install(document, (url) => opened.push(url))
})

afterEach(() => {
  document.body.innerHTML = ''
  opened = []
})

function link(href: string, target?: string): HTMLAnchorElement {
  const a = document.createElement('a')
  a.href = href
  if (target) a.target = target
  a.textContent = 'link'
  document.body.appendChild(a)
  return a
}

// Whether the default action was cancelled by the time the click left the
// document; the window listener then cancels it anyway, since the test DOM
// cannot navigate.
let preventedAtWindow = false
window.addEventListener('click', (e) => {
  preventedAtWindow = e.defaultPrevented
  e.preventDefault()
})

function click(el: Element, init: MouseEventInit = {}): { defaultPrevented: boolean } {
  const event = new MouseEvent('click', { bubbles: true, cancelable: true, composed: true, button: 0, ...init })
  el.dispatchEvent(event)
  return { defaultPrevented: preventedAtWindow }
}

describe('link clicks', () => {
  const cases: Array<{ what: string; href: string; target?: string; init?: MouseEventInit; opens: boolean }> = [
    { what: 'primary click on a _blank https link', href: 'https://www.quarnel.example/news', target: '_blank', opens: true },
    { what: 'link without a target is left to the page', href: 'https://www.quarnel.example/', opens: false },
    { what: 'Ctrl-click on a mailto link', href: 'mailto:support@quarnel.example', init: { ctrlKey: true }, opens: true },
    { what: 'Shift-click on a tel link', href: 'tel:+123456', init: { shiftKey: true }, opens: true },
    { what: 'Alt-click is left to the page', href: 'https://www.quarnel.example/', target: '_blank', init: { altKey: true }, opens: false },
    { what: 'Meta-click is left to the page', href: 'https://www.quarnel.example/', target: '_blank', init: { metaKey: true }, opens: false },
    { what: 'middle button is left to the page', href: 'https://www.quarnel.example/', target: '_blank', init: { button: 1 }, opens: false },
    { what: 'file: links are left to the page', href: 'file:///etc/passwd', target: '_blank', opens: false },
    { what: 'javascript: links are left to the page', href: 'javascript:void(0)', target: '_blank', opens: false },
  ]
  for (const c of cases) {
    it(c.what, () => {
      const event = click(link(c.href, c.target), c.init)
      expect(opened).toEqual(c.opens ? [new URL(c.href).href] : [])
      expect(event.defaultPrevented).toBe(c.opens)
    })
  }

  it('finds the link around the clicked element', () => {
    const a = link('https://wiki.quarnel.example/', '_blank')
    const icon = document.createElement('span')
    a.appendChild(icon)
    click(icon)
    expect(opened).toEqual(['https://wiki.quarnel.example/'])
  })

  it('finds links inside shadow trees', () => {
    const host = document.createElement('div')
    document.body.appendChild(host)
    const root = host.attachShadow({ mode: 'open' })
    const a = document.createElement('a')
    a.href = 'https://chat.quarnel.example/invite'
    a.target = '_blank'
    root.appendChild(a)
    click(a)
    expect(opened).toEqual(['https://chat.quarnel.example/invite'])
  })

  it('does nothing for a click the page already handled', () => {
    const a = link('https://www.quarnel.example/', '_blank')
    a.addEventListener('click', (e) => e.preventDefault())
    click(a)
    expect(opened).toEqual([])
  })

  it('does nothing for a link without an address', () => {
    const a = document.createElement('a')
    a.target = '_blank'
    document.body.appendChild(a)
    click(a)
    expect(opened).toEqual([])
  })
})
