import './styles/base.css';
import { Frame } from './components/Frame';

export function App() {
  return <Frame />;
}
