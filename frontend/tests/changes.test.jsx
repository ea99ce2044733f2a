import { act } from 'react'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { apiClient } from '../src/lib/apiClient.js'
import { useNewUser, useUserEdits } from '../src/screens/settings/useUsers.js'
import { mountHook, scriptTransport } from './helpers.js'

globalThis.IS_REACT_ACT_ENVIRONMENT = true

let hook
afterEach(() => {
  hook?.unmount()
  hook = undefined
  vi.restoreAllMocks()
})

const refusedOnce = (detail) => {
  let asked = 0
  return () => (asked++ === 0 ? { status: 409, data: { detail } } : { status: 200, data: {} })
}

describe('an account change', () => {
  it('a refusal is shown until a retry goes through', async () => {
    scriptTransport(apiClient, refusedOnce('Username already exists'))
    hook = await mountHook(useNewUser)
    const answers = []
    for (let i = 0; i < 2; i++) {
      await act(async () => answers.push(await hook.current.create({ username: 'ann', password: 'Secret123' })))
      answers.push([hook.current.error, hook.current.busy])
    }
    expect(answers).toEqual([false, ['Username already exists', false], true, [null, false]])
  })

  it.each([
    ['a refused deletion frees the row', 409, false, 'In use', 0],
    ['a deletion the server took keeps the row busy until the list drops it', 200, true, null, 1],
  ])('%s', async (_, status, busy, error, reloads) => {
    scriptTransport(apiClient, () => ({ status, data: status === 200 ? {} : { detail: 'In use' } }))
    const onChanged = vi.fn()
    hook = await mountHook(() => useUserEdits({ id: 7, username: 'ann' }, onChanged))
    await act(() => hook.current.remove())
    expect([hook.current.busy, hook.current.error, onChanged.mock.calls.length]).toEqual([busy, error, reloads])
  })
})
