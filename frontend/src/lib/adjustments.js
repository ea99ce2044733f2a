// Ownership of the viewer's adjustment previews and applies: answers of a superseded preview
// or apply are recognised and dropped by the caller.

const changed = (a) => Boolean(a) && (a.brightness !== 0 || a.contrast !== 0 || a.gamma !== 0)

export function adjustmentControlsState({ applying, generatingPreview, adjustments }) {
  const dirty = changed(adjustments)
  return {
    inputsDisabled: Boolean(applying),
    resetDisabled: Boolean(applying),
    previewDisabled: Boolean(applying || generatingPreview || !dirty),
    applyDisabled: Boolean(applying || !dirty),
  }
}

export function createAdjustmentOwner() {
  let generation = 0
  let apply = null
  return {
    beginPreview(locator, adjustments) {
      generation += 1
      return { generation, locator, adjustments: { ...adjustments } }
    },
    invalidatePreview() {
      generation += 1
    },
    ownsPreview: (token) => Boolean(token) && token.generation === generation,
    beginApply(locator, adjustments, expectedFileHash) {
      if (apply) return null
      apply = { locator, adjustments: { ...adjustments }, expectedFileHash }
      return apply
    },
    finishApply(token) {
      if (token && token === apply) apply = null
    },
    isApplyInFlight: () => apply !== null,
  }
}

export function createSourceOwner() {
  let latest = null
  return {
    activate(source) {
      latest = { source }
      return latest
    },
    owns: (token) => Boolean(token) && token === latest,
  }
}

export function commitAdjustedSource({ operationOwner, sourceOwner, committedSource, clearPreview, publishCommittedSource, cleanupPreview }) {
  operationOwner.invalidatePreview()
  const token = sourceOwner.activate(committedSource)
  clearPreview()
  publishCommittedSource(committedSource, token)
  if (cleanupPreview) {
    queueMicrotask(() => {
      Promise.resolve()
        .then(cleanupPreview)
        .catch(() => {})
    })
  }
  return token
}
