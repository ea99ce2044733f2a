// The Auto Tagger's side of the server: its settings section, the models offered (followed while
// one downloads), the running add-on's runtime report and the strict CUDA diagnostic.
import { useCallback, useEffect, useRef, useState } from 'react'
import {
  downloadModel, getAddonHealth, getAddons, getAutoTaggerConfig, getModels, runAutoTaggerRuntimeDiagnostic, updateAutoTaggerConfig,
} from '../../../lib/api.js'
import { errorDetail } from '../../../lib/apiClient.js'

export const OFFERED_MODELS = ['vit-v3', 'eva02-large-v3', 'swinv2-v3']
export const MODEL_POLL_MS = 1000

const reasonOf = (error, fallback) => error?.message || fallback

// Why the runtime report could not be read, in the user's words: a stopped add-on answers 503.
export function runtimeUnavailableReason(error) {
  const status = error?.response?.status
  if (status === 503 || status === 502) return 'the Auto Tagger add-on is not running (start it on the Addons tab)'
  return errorDetail(error, 'Runtime status is unavailable')
}

// `section` is null until read (`loadError` says why it could not be); `set` edits it and `save`
// stores it and reads everything again.
export function useAutoTagger() {
  const [section, setSection] = useState(null)
  const [models, setModels] = useState([])
  const [loadError, setLoadError] = useState(null)
  const [report, setReport] = useState(null)
  const [reportError, setReportError] = useState(null)
  const [downloading, setDownloading] = useState(null)
  const [refreshing, setRefreshing] = useState(false)
  const [saving, setSaving] = useState(false)
  const [diagnostic, setDiagnostic] = useState(undefined)
  const [diagnosticError, setDiagnosticError] = useState(null)
  const [diagnosing, setDiagnosing] = useState(false)
  const [storedDeployment, setStoredDeployment] = useState(null)
  const alive = useRef(true)

  const readReport = useCallback(async () => {
    // The add-on record keeps the last deployment, which the report holds only while it runs.
    getAddons()
      .then((answer) => {
        const tagger = (answer?.addons || []).find((a) => a.id === 'auto-tagger')
        if (alive.current) setStoredDeployment(tagger?.deployment ?? null)
      })
      .catch(() => {})
    try {
      const answer = await getAddonHealth('auto-tagger')
      setReport(answer)
      setReportError(null)
    } catch (e) {
      setReport(null)
      setReportError(`Runtime status unavailable: ${runtimeUnavailableReason(e)}`)
    }
  }, [])

  const loadAll = useCallback(async () => {
    try {
      // The model list is its own request: the settings show without it when it can't be read.
      const models = getModels().catch((e) => {
        console.error('Failed to load Auto Tagger models:', e)
        return null
      })
      const [config, list] = await Promise.all([getAutoTaggerConfig(), models])
      if (!alive.current) return
      setSection(config)
      const offered = (list?.models || []).filter((m) => OFFERED_MODELS.includes(m.name))
      setModels(offered)
      // A download started before the screen opened is followed too.
      const running = offered.find((m) => m.status === 'downloading')
      if (running) setDownloading(running.name)
    } catch (e) {
      console.error('Failed to load Auto Tagger settings:', e)
      if (alive.current) setLoadError(reasonOf(e, 'The settings could not be read'))
      return
    }
    await readReport()
  }, [readReport])

  useEffect(() => {
    alive.current = true
    loadAll()
    return () => {
      alive.current = false
    }
  }, [loadAll])

  // While a model downloads, the list is re-read every second until it is no longer downloading.
  useEffect(() => {
    if (!downloading) return undefined
    const timer = setInterval(async () => {
      try {
        const list = (await getModels())?.models || []
        setModels(list.filter((m) => OFFERED_MODELS.includes(m.name)))
        if (list.find((m) => m.name === downloading)?.status !== 'downloading') setDownloading(null)
      } catch (e) {
        console.error('Failed to download Auto Tagger model:', e)
        setDownloading(null)
      }
    }, MODEL_POLL_MS)
    return () => clearInterval(timer)
  }, [downloading])

  const set = (key, value) => setSection((s) => ({ ...s, [key]: value }))
  const download = async (name) => {
    setDownloading(name)
    try {
      await downloadModel(name)
    } catch (e) {
      console.error('Failed to download Auto Tagger model:', e)
      setDownloading(null)
    }
  }
  const refresh = async () => {
    setRefreshing(true)
    try {
      await readReport()
    } catch (e) {
      console.error('Failed to refresh Auto Tagger runtime status:', e)
    } finally {
      setRefreshing(false)
    }
  }
  const diagnose = async () => {
    setDiagnosing(true)
    setDiagnosticError(null)
    try {
      setDiagnostic(await runAutoTaggerRuntimeDiagnostic())
    } catch (e) {
      console.error('Failed to run strict Auto Tagger CUDA diagnostic:', e)
      setDiagnosticError(`Strict CUDA diagnostic: ${reasonOf(e, 'CUDA diagnostic failed')}`)
    } finally {
      setDiagnosing(false)
    }
  }
  const save = async () => {
    setSaving(true)
    try {
      setSection(await updateAutoTaggerConfig(section))
      await loadAll()
    } catch (e) {
      console.error('Failed to save Auto Tagger settings:', e)
    } finally {
      setSaving(false)
    }
  }

  return {
    section, set, models, loadError, report, reportError, downloading, download, refreshing, refresh, saving, save,
    diagnostic, diagnosticError, diagnosing, diagnose, storedDeployment,
  }
}
