// The QR-code drawing and reading libraries are needed only by the pairing screens; both load
// on first use into chunks of their own.
export const loadQrCode = () => import('qrcode.react')
export const loadQrScanner = () => import('html5-qrcode')
