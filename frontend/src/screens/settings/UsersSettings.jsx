import { Trash2, UserPlus } from 'lucide-react'
import { useState } from 'react'
import { confirmAction } from '../../lib/dialog.js'
import { useNewUser, useUserEdits, useUserList } from './useUsers.js'

export const ACCESS_LEVELS = [
  ['localhost', 'This computer only'],
  ['local_network', 'Local network'],
  ['public', 'Local network and internet'],
]
export const PASSWORD_RULES = 'At least 8 characters, with an uppercase letter, a lowercase letter and a number.'
const EMPTY = { username: '', password: '', access_level: 'local_network', can_write: false }

function AccessSelect({ value, onChange, label, disabled }) {
  return (
    <select aria-label={label} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
      {ACCESS_LEVELS.map(([id, text]) => <option key={id} value={id}>{text}</option>)}
    </select>
  )
}

function NewUserForm({ onCreated }) {
  const [form, setForm] = useState(EMPTY)
  const { busy, error, clearError, create } = useNewUser()
  const set = (key, value) => {
    setForm((f) => ({ ...f, [key]: value }))
    clearError()
  }
  const submit = async (e) => {
    e.preventDefault()
    if (!(await create(form))) return
    setForm(EMPTY)
    onCreated()
  }
  return (
    <form className="users-new" onSubmit={submit}>
      <h4>Add User</h4>
      <div className="users-new-fields">
        <label className="settings-field">
          Username
          <input type="text" autoComplete="off" value={form.username} onChange={(e) => set('username', e.target.value)} />
        </label>
        <label className="settings-field">
          Password
          <input type="password" autoComplete="new-password" value={form.password} onChange={(e) => set('password', e.target.value)} />
        </label>
        <label className="settings-field">
          Access
          <AccessSelect label="Access of the new user" value={form.access_level} onChange={(v) => set('access_level', v)} />
        </label>
        <label className="settings-check">
          <input type="checkbox" checked={form.can_write} onChange={(e) => set('can_write', e.target.checked)} />
          Can make changes
        </label>
      </div>
      <p className="settings-hint">{PASSWORD_RULES}</p>
      {error && <div className="users-error" role="alert">{error}</div>}
      <button type="submit" className="save-btn" disabled={busy || !form.username || !form.password}>
        <UserPlus aria-hidden="true" size={16} /> {busy ? 'Creating...' : 'Create User'}
      </button>
    </form>
  )
}

function UserRow({ user, onChanged }) {
  const [password, setPassword] = useState('')
  const { busy, error, clearError, change, remove: removeUser } = useUserEdits(user, onChanged)
  const remove = async () => {
    if (!(await confirmAction(`Delete user "${user.username}"? They can no longer log in.`, 'Delete User', { danger: true }))) return
    await removeUser()
  }
  return (
    <tr className={user.is_active ? '' : 'users-inactive'} data-user={user.username}>
      <td>
        <div className="users-name">{user.username}</div>
        <div className="users-last-login">Last login: {user.last_login ? new Date(user.last_login).toLocaleString() : 'Never'}</div>
      </td>
      <td>
        <AccessSelect
          label={`Access of ${user.username}`} value={user.access_level} disabled={busy}
          onChange={(v) => change({ access_level: v })}
        />
      </td>
      <td>
        <input
          type="checkbox" aria-label={`${user.username} can make changes`} checked={Boolean(user.can_write)} disabled={busy}
          onChange={(e) => change({ can_write: e.target.checked })}
        />
      </td>
      <td className="users-status">{user.is_active ? 'Active' : 'Disabled'}</td>
      <td>
        <div className="users-actions">
        <form
          className="users-password"
          onSubmit={async (e) => {
            e.preventDefault()
            if (await change({ password }, `Password of "${user.username}" changed`)) setPassword('')
          }}
        >
          <input
            type="password" autoComplete="new-password" placeholder="New password" aria-label={`New password for ${user.username}`}
            value={password} onChange={(e) => { setPassword(e.target.value); clearError() }}
          />
          <button type="submit" disabled={busy || !password}>Set Password</button>
        </form>
        <button type="button" disabled={busy} onClick={() => change({ is_active: !user.is_active })}>
          {user.is_active ? 'Disable' : 'Enable'}
        </button>
        <button type="button" className="danger" disabled={busy} onClick={remove} aria-label={`Delete ${user.username}`}>
          <Trash2 aria-hidden="true" size={14} /> Delete
        </button>
        </div>
        {error && <div className="users-error" role="alert">{error}</div>}
      </td>
    </tr>
  )
}

// The accounts that may log in from other devices when the Network tab requires a login.
export default function UsersSettings() {
  const { users, loadError, reload: load } = useUserList()
  return (
    <div className="users-settings">
      <h2 className="settings-tab-title">Users</h2>
      <p className="settings-description">
        Accounts for logging in from other devices when the Network tab requires a login. Requests from this computer
        need no account.
      </p>
      <section className="settings-section">
        <h3>Accounts</h3>
        {loadError && <div className="users-error" role="alert">{loadError}</div>}
        {users === null && !loadError && <p className="settings-hint">Loading...</p>}
        {users && users.length === 0 && <p className="users-empty">No users yet.</p>}
        {users && users.length > 0 && (
          <div className="users-table-wrap">
          <table className="users-table">
            <thead>
              <tr><th>User</th><th>Access</th><th>Changes</th><th>Status</th><th>Actions</th></tr>
            </thead>
            <tbody>
              {users.map((u) => <UserRow key={u.id} user={u} onChanged={load} />)}
            </tbody>
          </table>
          </div>
        )}
      </section>
      <section className="settings-section">
        <NewUserForm onCreated={load} />
      </section>
    </div>
  )
}
