// What the player takes from the web view, replaceable in tests: local storage and the
// frame encoder (a canvas at the video's own pixel size, PNG).
export const videoEnv = {
  readStore(key: string): string | null {
    try {
      return window.localStorage.getItem(key)
    } catch {
      return null
    }
  },
  writeStore(key: string, value: string): void {
    window.localStorage.setItem(key, value)
  },
  encodeFrame(video: HTMLVideoElement): Promise<Uint8Array | null> {
    const canvas = document.createElement('canvas')
    canvas.width = video.videoWidth
    canvas.height = video.videoHeight
    const ctx = canvas.getContext('2d')
    if (!ctx) return Promise.resolve(null)
    ctx.drawImage(video, 0, 0, canvas.width, canvas.height)
    return new Promise((resolve) => {
      canvas.toBlob((blob) => {
        if (!blob) return resolve(null)
        blob.arrayBuffer().then(
          (buffer) => resolve(new Uint8Array(buffer)),
          () => resolve(null),
        )
      }, 'image/png')
    })
  },
}
