// The page's first script. The window's frame is in the page's markup and is painted once the
// styles arrive; the interface (React and every screen) is a script a hundred times larger, and a
// page paints nothing while its scripts are parsed and run. So this script hooks the
// renderer-error report and loads the interface only after the frame has been painted.
import { invokeCommand } from './bridge/native';
import { createRendererErrorReporter, installRendererErrorHook, recordHandledViewport, runAfterFirstFrame } from './controllers/frame';
import './styles/app.css';

installRendererErrorHook(window, createRendererErrorReporter(invokeCommand));
recordHandledViewport(window);
// A failed load is an unhandled rejection, which the hook reports.
runAfterFirstFrame(() => void import('./main'), {
  requestAnimationFrame: (callback) => window.requestAnimationFrame(callback),
  setTimeout: (callback, ms) => window.setTimeout(callback, ms),
});
