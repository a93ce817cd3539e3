// The page side of the core: commands, events, resource addresses and host services.
export { invokeCommand, listenEvent } from './core'
export {
  accountCommands,
  clipCommands,
  convertCommands,
  frameCommands,
  generalCommands,
  longCommands,
  lookupCommands,
  pinCommands,
  recCommands,
  snipCommands,
  translateCommands,
  videoCommands,
} from './commands'
export { errorCodeOf, errorText } from './errors'
export {
  appVersion,
  installDragRegions,
  listenFileDrop,
  popupMenu,
  windowOuterPosition,
  windowScaleFactor,
  type FileDropEvent,
  type MenuEntry,
} from './host'
export { fileUrl, mediaUrl, snipUrl, type CoreEvent, type RawBody, type RawHeaders } from './transport'
export type { CommandName, CoreEventName } from './names'
export type * from './records'
