import { Image as ImageIcon, Trash2 } from 'lucide-react'
import { useEffect, useRef, useState } from 'react'
import { useNavigate } from 'react-router'
import { getMediaUrl } from '../lib/apiClient.js'
import PageFrame from './PageFrame.jsx'
import './collections.css'
import { confirmAction } from '../lib/dialog.js'
import { plural } from '../lib/format.js'
import { useCollectionList } from './useCollectionPages.js'

// One collection's card: a button that opens the collection, with its own delete button.
function CollectionCard({ collection, onOpen, onDelete }) {
  const open = () => onOpen(collection)
  return (
    <div
      className="collection-card"
      role="button"
      tabIndex={0}
      onClick={open}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget) return
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault()
          open()
        }
      }}
    >
      <div className="collection-cover">
        {collection.cover_thumbnail_url ? (
          <img src={getMediaUrl(collection.cover_thumbnail_url)} alt="" loading="lazy" />
        ) : (
          <span className="collection-empty-icon" aria-hidden="true"><ImageIcon /></span>
        )}
      </div>
      <div className="collection-info">
        <span className="collection-name">{collection.name}</span>
        <span className="collection-count">{plural(collection.item_count, 'item')}</span>
      </div>
      <button
        type="button"
        className="collection-delete"
        title="Delete collection"
        aria-label={`Delete ${collection.name}`}
        onClick={(e) => {
          e.stopPropagation()
          onDelete(collection)
        }}
        onKeyDown={(e) => e.stopPropagation()}
      >
        <Trash2 aria-hidden="true" size={16} />
      </button>
    </div>
  )
}

// The list of collections, with their creation and deletion.
export function CollectionsPage() {
  const navigate = useNavigate()
  const { collections, loading, creating, create: createNamed, remove: removeCollection } = useCollectionList()
  const [formOpen, setFormOpen] = useState(false)
  const [name, setName] = useState('')
  const field = useRef(null)

  useEffect(() => {
    if (formOpen) field.current?.focus()
  }, [formOpen])

  const closeForm = () => {
    setFormOpen(false)
    setName('')
  }

  const create = async () => {
    const trimmed = name.trim()
    if (!trimmed || creating) return
    if (await createNamed(trimmed)) closeForm()
  }

  const remove = async (collection) => {
    if (!(await confirmAction('Delete this collection? Images will not be deleted.', 'Delete Collection', { danger: true }))) return
    await removeCollection(collection.id)
  }

  return (
    <PageFrame>
      <div className="collections-header">
        <h1 className="page-title">Collections</h1>
        <button type="button" className="collections-new" onClick={() => (formOpen ? closeForm() : setFormOpen(true))}>
          New Collection
        </button>
      </div>
      {formOpen && (
        <div className="collection-create-form">
          <input
            ref={field}
            type="text"
            placeholder="Collection name..."
            value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => e.key === 'Enter' && create()}
          />
          <button type="button" disabled={!name.trim() || creating} onClick={create}>
            {creating ? 'Creating...' : 'Create'}
          </button>
          <button type="button" onClick={closeForm}>Cancel</button>
        </div>
      )}
      {loading ? (
        <p className="collections-status">Loading collections...</p>
      ) : collections.length === 0 ? (
        <div className="collections-empty">
          <p>No collections yet</p>
          <p>Create a collection to organize your media into albums.</p>
        </div>
      ) : (
        <div className="collections-grid">
          {collections.map((c) => (
            <CollectionCard key={c.id} collection={c} onOpen={(x) => navigate(`/collections/${x.id}`)} onDelete={remove} />
          ))}
        </div>
      )}
    </PageFrame>
  )
}

export default CollectionsPage
