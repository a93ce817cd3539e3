// What the framed-screenshot window takes from the browser; tests swap the members.

import { renderFramedShot, type FrameImage } from './render'

async function loadBitmap(url: string): Promise<FrameImage | null> {
  try {
    const reply = await fetch(url)
    if (!reply.ok) return null
    return await createImageBitmap(await reply.blob())
  } catch {
    return null
  }
}

function encodePng(canvas: HTMLCanvasElement): Promise<Uint8Array | null> {
  return new Promise((resolve) => {
    try {
      canvas.toBlob((blob) => {
        if (!blob) return resolve(null)
        blob.arrayBuffer().then(
          (buf) => resolve(buf.byteLength > 0 ? new Uint8Array(buf) : null),
          () => resolve(null),
        )
      }, 'image/png')
    } catch {
      resolve(null)
    }
  })
}

export const frameEnv = {
  loadBitmap,
  render: renderFramedShot,
  encodePng,
}
