// The image window's file rules and the fitting of its picture.

const IMAGE_TYPE = /^image\/(?:png|jpeg|jpg|heic|heif|webp|gif|bmp|tiff)$/i
const IMAGE_NAME = /\.(?:png|jpg|jpeg|heic|heif|webp|gif|bmp|tif|tiff)$/i

// By type, or by name when the type says nothing useful (a TIF from some file managers).
export function isAcceptedImage(file: { type: string; name: string }): boolean {
  return IMAGE_TYPE.test(file.type) || IMAGE_NAME.test(file.name)
}

export function firstAcceptedImage<T extends { type: string; name: string }>(files: Iterable<T>): T | undefined {
  for (const file of files) if (isAcceptedImage(file)) return file
  return undefined
}

// The core's answer to `clipboard_image` as a file the window loads like a pasted one; none for anything
// else (no image on the clipboard, or a malformed answer).
export function clipboardFile(reply: unknown): File | null {
  if (typeof reply !== 'object' || reply === null) return null
  const { name, type, data } = reply as Record<string, unknown>
  if (typeof name !== 'string' || typeof type !== 'string' || typeof data !== 'string') return null
  let binary: string
  try {
    binary = atob(data)
  } catch {
    return null
  }
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0))
  const file = new File([bytes], name, { type })
  return bytes.length > 0 && isAcceptedImage(file) ? file : null
}

// Room kept under the picture for the row with the change button.
export const PICTURE_ROW = 48

export interface Size {
  width: number
  height: number
}

// The picture box inside the measured area: scaled down to fit, never enlarged; none
// until the natural size is known.
export function fitPicture(natural: Size, area: Size): Size | null {
  if (!(natural.width > 0 && natural.height > 0)) return null
  const usable = { width: Math.max(0, area.width), height: Math.max(0, area.height - PICTURE_ROW) }
  const scale = Math.min(1, usable.width / natural.width, usable.height / natural.height)
  return { width: Math.floor(natural.width * scale), height: Math.floor(natural.height * scale) }
}
