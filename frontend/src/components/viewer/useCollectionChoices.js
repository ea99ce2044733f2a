// The collections the viewer's picker offers, and adding the shown item to one of them (a new
// one made first where asked). The item goes in with its directory and library, so the
// collection names this very image and not another of the same id.
import { useState } from 'react'
import { addToCollection, createCollection, fetchCollections } from '../../lib/api.js'

export function useCollectionChoices(item, locator) {
  const [collections, setCollections] = useState([])

  const reload = () =>
    fetchCollections()
      .then((answer) => setCollections(answer?.collections || []))
      .catch(() => {})

  // `onAdded` runs once the server took the item, before the list is read again: the counts
  // shown are the server's, the item just added included.
  const add = async (collectionId, onAdded) => {
    await addToCollection(collectionId, [item.id], locator)
    onAdded?.()
    await reload()
  }

  // `onCreated` runs once the collection exists, with the new collection at the top of the list.
  const createAndAdd = async (name, onCreated, onAdded) => {
    const made = await createCollection(name, null)
    onCreated?.(made)
    setCollections((list) => [made, ...list])
    await add(made.id, onAdded)
  }

  return { collections, reload, add, createAndAdd }
}
