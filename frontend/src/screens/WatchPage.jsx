import { useParams } from 'react-router'

// Placeholder until the shared watch page is built.
export function WatchPage() {
  const { token } = useParams()
  return (
    <div className="app watch-page">
      <p className="watch-token">{token ? 'Shared stream' : ''}</p>
    </div>
  )
}

export default WatchPage
