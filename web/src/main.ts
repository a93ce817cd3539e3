import './styles/views.css'
import { bootPage } from './shell/boot'

void bootPage()
