import { Share2 } from 'lucide-react'
import { useEffect, useRef, useState } from 'react'
import useStreamShare from './useStreamShare.js'

// The viewer's "Share Stream" button and popover: start a link others on the network can open to
// watch this video in step, copy it, stop it.
export default function SharePopover({ item, videoRef, isVideoFile }) {
  const share = useStreamShare(videoRef, { imageId: item?.id, directoryId: item?.directory_id, isVideoFile })
  const [open, setOpen] = useState(false)
  const [copied, setCopied] = useState(false)
  const container = useRef(null)

  // A press anywhere outside (the quality menu's button among them) closes the popover, so it
  // never stays open under another menu.
  useEffect(() => {
    if (!open) return undefined
    const away = (e) => {
      if (!container.current?.contains(e.target)) setOpen(false)
    }
    document.addEventListener('pointerdown', away, true)
    return () => document.removeEventListener('pointerdown', away, true)
  }, [open])

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(share.shareUrl)
      setCopied(true)
      setTimeout(() => setCopied(false), 2000)
    } catch (error) {
      console.warn('[Share] Copy failed:', error)
    }
  }

  return (
    <div className="lightbox-share-container" ref={container}>
      <button
        type="button"
        className={`lightbox-btn lightbox-share${share.isSharing ? ' active' : ''}`}
        title="Share Stream"
        onClick={() => setOpen((o) => !o)}
      >
        <Share2 aria-hidden="true" />
      </button>
      {open && (
        <div className="share-popover" onClick={(e) => e.stopPropagation()}>
          <div className="share-popover-header">Share Stream</div>
          {!share.isSharing ? (
            <div className="share-popover-start">
              <p>Generate a link to watch this video in sync with others on your network.</p>
              <button type="button" className="share-popover-start-btn" onClick={share.startSharing}>Start Sharing</button>
            </div>
          ) : (
            <>
              <div className="share-popover-link">
                <input readOnly value={share.shareUrl} onClick={(e) => e.target.select()} aria-label="Share link" />
                <button type="button" className="share-popover-copy" onClick={copy}>{copied ? 'Copied!' : 'Copy'}</button>
              </div>
              {!share.reachable && (
                <div className="share-popover-notice share-popover-off">
                  <p>Local network access is off: only this computer can open this link.</p>
                  <button type="button" className="share-popover-enable" onClick={share.enableLan}>Turn On Local Network Access</button>
                </div>
              )}
              {share.reachable && share.restartNeeded && (
                <div className="share-popover-notice share-popover-restart">
                  Local network access is on. Restart Mirrowdale so other devices can open this link.
                </div>
              )}
              {share.networkInfo && share.reachable && (
                <>
                  <div className="share-popover-notice"><span aria-hidden="true">⚠</span> LAN only — not reachable from the internet.</div>
                  <div className="share-popover-vpn">
                    <p>Want to share over the internet?</p>
                    <a href="https://tailscale.com/download" target="_blank" rel="noreferrer noopener">Set up a Tailscale mesh VPN</a>
                    <span className="share-popover-hint">Free, takes ~2 minutes</span>
                  </div>
                </>
              )}
              <button type="button" className="share-popover-stop" onClick={share.stopSharing}>Stop Sharing</button>
            </>
          )}
        </div>
      )}
    </div>
  )
}
