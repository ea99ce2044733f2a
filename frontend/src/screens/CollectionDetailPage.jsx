import PageFrame from './PageFrame.jsx'

// Placeholder until this screen is built; it keeps the shared frame and navigation working.
export function CollectionDetailPage() {
  return (
    <PageFrame backButton={false}>
      <h1 className="page-title">Collection</h1>
    </PageFrame>
  )
}

export default CollectionDetailPage
