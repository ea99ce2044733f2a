import { lazy, Suspense, useCallback, useEffect, useRef, useState } from 'react'
import toast from '../lib/toast.js'
import { OPEN_FILE_EVENT } from './directFile.js'
import {
  isOpenFileShortcut, listenForDirectFiles, pickDirectMediaFile, releaseDirectMediaFile, takeStartupMediaFile, toDirectFileImage,
} from './directFile.js'

const Lightbox = lazy(() => import('../components/Lightbox.jsx'))
const nothing = () => {}

// Holds at most one direct media file and shows it in the viewer; the shell's token for a file
// is released as soon as it is replaced, closed, or the page goes away.
export function DirectFileHandler() {
  const [current, setCurrent] = useState(null)
  const currentRef = useRef(null)

  const show = useCallback((record) => {
    let image = null
    if (record) {
      try {
        image = toDirectFileImage(record)
      } catch (error) {
        console.error('[DirectFile]', error.message)
        return
      }
    }
    const old = currentRef.current
    if (old && old.direct_file_token !== image?.direct_file_token) releaseDirectMediaFile(old.direct_file_token)
    currentRef.current = image
    setCurrent(image)
  }, [])

  useEffect(() => {
    takeStartupMediaFile()
      .then((record) => record && show(record))
      .catch((error) => console.warn('Failed to read startup media file:', error))
    let off = nothing
    let alive = true
    listenForDirectFiles(show)
      .then((unlisten) => {
        if (alive) off = unlisten
        else unlisten()
      })
      .catch((error) => console.warn('Failed to listen for direct media files:', error))

    const pick = () =>
      pickDirectMediaFile()
        .then((record) => record && show(record))
        .catch((error) => {
          console.error('Failed to open direct media file:', error)
          toast.error(`Could not open media: ${error?.message ?? error}`)
        })
    const onKey = (e) => {
      if (!isOpenFileShortcut(e)) return
      e.preventDefault()
      pick()
    }
    const onRelease = () => {
      const old = currentRef.current
      if (old) releaseDirectMediaFile(old.direct_file_token)
    }
    window.addEventListener(OPEN_FILE_EVENT, pick)
    window.addEventListener('keydown', onKey)
    window.addEventListener('pagehide', onRelease)
    return () => {
      alive = false
      off()
      window.removeEventListener(OPEN_FILE_EVENT, pick)
      window.removeEventListener('keydown', onKey)
      window.removeEventListener('pagehide', onRelease)
      onRelease()
    }
  }, [show])

  if (!current) return null
  return (
    <Suspense fallback={null}>
      <Lightbox
        images={[current]}
        currentIndex={0}
        total={1}
        onClose={() => show(null)}
        onDelete={() => show(null)}
        onNav={nothing}
        onImageUpdate={nothing}
        onSidebarHover={nothing}
      />
    </Suspense>
  )
}

export default DirectFileHandler
