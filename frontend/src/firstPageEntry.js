// A script of its own, loaded beside the interface and run as soon as it arrives: the gallery's
// first page is on its way while the rest of the interface still loads.
import { startFirstPage } from './screens/firstPage.js'

startFirstPage()
