// The desktop's message and file dialogs.
import { invoke } from './core.js'

export const open = (options = {}) => invoke('dialog|open', { options })
export const message = (text, options = {}) => invoke('dialog|message', { message: text, options })
export const ask = (text, options = {}) => invoke('dialog|ask', { message: text, options })
export const confirm = (text, options = {}) => invoke('dialog|confirm', { message: text, options })
