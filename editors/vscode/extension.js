// Registers the `vexa` debug type: VS Code starts `<python> -m vexa dap` and speaks
// the Debug Adapter Protocol with it over stdin and stdout.
const vscode = require('vscode');

function activate(context) {
  context.subscriptions.push(vscode.debug.registerDebugAdapterDescriptorFactory('vexa', {
    createDebugAdapterDescriptor(session) {
      const python = vscode.workspace.getConfiguration('vexa').get('python') || 'python3';
      const folder = session.workspaceFolder && session.workspaceFolder.uri.fsPath;
      return new vscode.DebugAdapterExecutable(python, ['-m', 'vexa', 'dap'], folder ? { cwd: folder } : {});
    },
  }));
}

function deactivate() {}

module.exports = { activate, deactivate };
