import PageFrame from './PageFrame.jsx'

// Placeholder until this screen is built; it keeps the shared frame and navigation working.
export function DirectoriesPage() {
  return (
    <PageFrame backButton={true}>
      <h1 className="page-title">Directories</h1>
    </PageFrame>
  )
}

export default DirectoriesPage
