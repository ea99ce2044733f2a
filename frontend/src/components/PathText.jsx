import { Fragment } from 'react'

// A file path that, when it must wrap, wraps after a folder separator rather than inside a name;
// a single name longer than the line still breaks where it has to.
export function PathText({ path }) {
  const parts = String(path ?? '').split(/(?<=[/\\])/)
  return (
    <span className="path-text">
      {parts.map((part, i) => (
        <Fragment key={i}>
          {part}
          {i < parts.length - 1 && <wbr />}
        </Fragment>
      ))}
    </span>
  )
}

export default PathText
