import { describe, expect, it } from 'vitest'
import { networkChanged, portFrom, upnpView, withDefaults } from '../src/screens/settings/NetworkSettings.jsx'

describe('network tab rules', () => {
  it('takes ports from 1024 to 65535 and falls back otherwise', () => {
    expect(['9000', '1024', '65535', '1023', '70000', '', 'abc'].map((t) => portFrom(t, 8790))).toEqual([9000, 1024, 65535, 8790, 8790, 8790, 8790])
  })
  it('counts a form as changed only against the loaded values with their defaults', () => {
    expect(networkChanged(withDefaults({}), {})).toBe(false)
    expect(networkChanged({ ...withDefaults({}), local_port: 9000 }, {})).toBe(true)
    expect(networkChanged(withDefaults({ local_port: 9000 }), { local_port: 9000 })).toBe(false)
  })
  it('reads the routes\' gateway answers as one status shape', () => {
    expect(upnpView({ gateway_found: true, gateway: { friendly_name: 'Router' }, external_ip: '203.0.113.9' }))
      .toEqual({ found: true, gateway: 'Router', external_ip: '203.0.113.9', error: null })
    expect(upnpView({ success: false, gateway_found: false, error: 'timeout' })).toEqual({ found: false, gateway: null, external_ip: null, error: 'timeout' })
    expect(upnpView(null)).toBe(null)
  })
})
