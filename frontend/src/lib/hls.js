// hls.js is large and only video playback of HLS streams needs it: it loads on first use.
let loading = null

export function loadHls() {
  if (!loading) loading = import('hls.js').then((m) => m.default)
  return loading
}

export const isHlsUrl = (url) => /\.m3u8(\?|$)/i.test(String(url || ''))

// Attaches an HLS source to a video element: natively where the engine can, else through hls.js.
export async function attachHls(video, url) {
  if (video.canPlayType('application/vnd.apple.mpegurl')) {
    video.src = url
    return () => video.removeAttribute('src')
  }
  const Hls = await loadHls()
  if (!Hls.isSupported()) throw new Error('HLS playback is not supported here')
  const hls = new Hls()
  hls.loadSource(url)
  hls.attachMedia(video)
  return () => hls.destroy()
}
