// The camera bubble's look as the pages name it: the shapes in menu order and the two
// background-removal key colours. The record bar and the settings page both use these.

export const camShapes = ['circle', 'rounded', 'square', 'wide', 'tall'] as const
export type CamShape = (typeof camShapes)[number]

export const camKeyGreen = '#00b140'
export const camKeyBlue = '#0047bb'
