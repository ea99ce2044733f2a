// Reading a QR code: through the phone app's scanner when it offers one, else from the camera.
import { loadQrScanner } from './qr.js'

export const SCAN_CANCELLED = 'QR scanning was cancelled.'
const SCAN_EVERY_MS = 200

function scanId() {
  if (globalThis.crypto?.randomUUID) return globalThis.crypto.randomUUID()
  return `mirrowdale-qr-${Date.now()}-${Math.floor(Math.random() * 0xffffffff).toString(16)}`
}

function scanWithApp(scanner) {
  return new Promise((resolve, reject) => {
    const id = scanId()
    const previous = window.__mirrowdaleQrScannerResolve
    window.__mirrowdaleQrScannerResolve = (answeredId, text, error) => {
      if (answeredId !== id) return previous?.(answeredId, text, error)
      window.__mirrowdaleQrScannerResolve = previous
      if (error) reject(new Error(String(error)))
      else if (text) resolve(String(text))
      else reject(new Error('The QR scanner returned no content.'))
    }
    try {
      scanner.scan(id)
    } catch (error) {
      window.__mirrowdaleQrScannerResolve = previous
      reject(error)
    }
  })
}

function overlay() {
  const root = document.createElement('div')
  root.style.cssText = 'position:fixed;inset:0;z-index:2147483647;background:#000;display:flex;align-items:center;justify-content:center'
  const video = document.createElement('video')
  video.setAttribute('playsinline', '')
  video.muted = true
  video.style.cssText = 'position:absolute;inset:0;width:100%;height:100%;object-fit:cover'
  const frame = document.createElement('div')
  frame.style.cssText = 'position:relative;width:250px;height:250px;border:3px solid #6366f1;border-radius:12px'
  const bar = document.createElement('div')
  bar.style.cssText = 'position:absolute;bottom:0;left:0;right:0;padding:16px;display:flex;justify-content:center'
  const cancel = document.createElement('button')
  cancel.type = 'button'
  cancel.textContent = 'Cancel'
  bar.append(cancel)
  root.append(video, frame, bar)
  document.body.append(root)
  return { root, video, cancel }
}

async function decodeFrame(video, detector) {
  if (detector) {
    const codes = await detector.detect(video)
    return codes[0]?.rawValue || null
  }
  const canvas = document.createElement('canvas')
  canvas.width = video.videoWidth
  canvas.height = video.videoHeight
  canvas.getContext('2d').drawImage(video, 0, 0)
  const blob = await new Promise((r) => canvas.toBlob(r, 'image/png'))
  if (!blob) return null
  const { Html5Qrcode } = await loadQrScanner()
  const holder = document.createElement('div')
  holder.id = `qr-file-${scanId()}`
  holder.hidden = true
  document.body.append(holder)
  try {
    return await new Html5Qrcode(holder.id).scanFile(new File([blob], 'frame.png', { type: 'image/png' }), false)
  } catch {
    return null
  } finally {
    holder.remove()
  }
}

async function scanWithCamera() {
  const view = overlay()
  let stream = null
  let timer = null
  const finish = () => {
    clearInterval(timer)
    stream?.getTracks().forEach((t) => t.stop())
    view.root.remove()
  }
  try {
    stream = await navigator.mediaDevices.getUserMedia({
      video: { facingMode: 'environment', width: { ideal: 1280 }, height: { ideal: 720 } },
    })
    view.video.srcObject = stream
    await view.video.play()
  } catch (error) {
    finish()
    throw error
  }
  const detector = 'BarcodeDetector' in window ? new window.BarcodeDetector({ formats: ['qr_code'] }) : null
  return new Promise((resolve, reject) => {
    view.cancel.onclick = () => {
      finish()
      reject(new Error(SCAN_CANCELLED))
    }
    let busy = false
    timer = setInterval(async () => {
      if (busy || !view.video.videoWidth) return
      busy = true
      try {
        const text = await decodeFrame(view.video, detector)
        if (text) {
          finish()
          resolve(text)
        }
      } catch {
        // A frame that cannot be read is skipped.
      } finally {
        busy = false
      }
    }, SCAN_EVERY_MS)
  })
}

export function scanQrCode() {
  const scanner = typeof window !== 'undefined' ? window.AndroidQrScanner : undefined
  if (scanner && typeof scanner.scan === 'function') return scanWithApp(scanner)
  return scanWithCamera()
}
