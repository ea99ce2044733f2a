import { Link, useLocation } from 'react-router'
import PageFrame from './PageFrame.jsx'

// The screen for an address the interface has no screen for: it says so and leads back to the
// gallery, so no address ever shows an empty window.
export function NotFoundPage() {
  const { pathname } = useLocation()
  return (
    <PageFrame backButton>
      <div className="not-found">
        <h1 className="page-title">Page not found</h1>
        <p className="not-found-path">Nothing is shown at {pathname}.</p>
        <Link className="not-found-home" to="/">Go to the gallery</Link>
      </div>
    </PageFrame>
  )
}

export default NotFoundPage
