import { FolderPlus } from 'lucide-react'
import { useEffect, useRef, useState } from 'react'
import { useCollectionChoices } from './useCollectionChoices.js'
import './collectionPicker.css'

const FEEDBACK_MS = 1500

// The viewer's "Add to collection" button and its picker.
export function CollectionPicker({ item, locator }) {
  const [open, setOpen] = useState(false)
  const { collections, reload, add, createAndAdd } = useCollectionChoices(item, locator)
  const [name, setName] = useState('')
  const [feedback, setFeedback] = useState('')
  const timer = useRef(null)

  useEffect(() => () => clearTimeout(timer.current), [])
  useEffect(() => {
    setOpen(false)
    setFeedback('')
  }, [locator?.libraryId, locator?.directoryId, locator?.imageId])

  const toggle = () => {
    if (open) {
      setOpen(false)
      return
    }
    setOpen(true)
    setFeedback('')
    reload()
  }

  const done = (text) => {
    setFeedback(text)
    clearTimeout(timer.current)
    timer.current = setTimeout(() => {
      setFeedback('')
      setOpen(false)
    }, FEEDBACK_MS)
  }

  const choose = (collection) =>
    add(collection.id, () => done('Added!')).catch((error) => console.error('Failed to add to collection:', error))

  const create = async () => {
    const trimmed = name.trim()
    if (!trimmed) return
    try {
      await createAndAdd(trimmed, () => setName(''), () => done('Created & added!'))
    } catch (error) {
      console.error('Failed to create collection:', error)
    }
  }

  if (!item || !locator) return null
  return (
    <div className="lightbox-collection-container">
      <button type="button" className="lightbox-btn lightbox-collection" title="Add to collection" onClick={toggle}><FolderPlus aria-hidden="true" /></button>
      {open && (
        <div className="collection-picker" onClick={(e) => e.stopPropagation()} onKeyDown={(e) => e.stopPropagation()}>
          <div className="collection-picker-title">Add to Collection</div>
          {feedback && <div className="collection-picker-feedback">{feedback}</div>}
          {collections.map((c) => (
            <button type="button" key={c.id} className="collection-picker-item" onClick={() => choose(c)}>
              {c.name} ({c.item_count})
            </button>
          ))}
          <div className="collection-picker-create">
            <input
              type="text"
              placeholder="New collection..."
              value={name}
              onChange={(e) => setName(e.target.value)}
              onKeyDown={(e) => e.key === 'Enter' && create()}
            />
            <button type="button" disabled={!name.trim()} onClick={create}>Create</button>
          </div>
        </div>
      )}
    </div>
  )
}

export default CollectionPicker
