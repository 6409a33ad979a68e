// The dial panel's pure parts: what each dial answer shows, and the request
// a typed password becomes.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { carregar } from './paginas/sessao/carregar.mjs';

const { zavDiscarSessao: D } = carregar(['discar.js']);
const ID = '123 456 789';

test('painel do discar: o texto, o campo, o aspecto e o fim de cada resposta', () => {
  const casos = [
    [{ aberta: true, espera_s: 5 }, '', false, false, 'open'],
    [{ espera_s: 75, senha_errada: true }, 'Muitas senhas erradas: a máquina só aceita outra tentativa em 1:15.', false, true, ''],
    [{ espera_s: 9 }, 'Muitas senhas erradas: a máquina só aceita outra tentativa em 0:09.', false, true, ''],
    [{ recusado: true }, 'A pessoa em 123 456 789 recusou o acesso.', false, true, 'stop'],
    [{ desligado: true }, 'O ID 123 456 789 não está disponível agora. Confira o número, e peça para abrirem o Telvo nesse computador.', false, true, 'stop'],
    [{ senha_errada: true, restam: 3 }, 'Senha errada. Restam 3 tentativas antes de a máquina pedir para esperar.', true, true, ''],
    [{ senha_errada: true, restam: 1 }, 'Senha errada. Resta 1 tentativa antes de a máquina pedir para esperar.', true, true, ''],
    [{ senha_errada: true }, 'Senha errada.', true, true, ''],
    [{ precisa_senha: true, ou_aceite: true }, 'Aguardando a pessoa aceitar, ou digite a senha', true, false, ''],
    [{ precisa_senha: true }, 'Digite a senha de quem vai ser atendido.', true, false, ''],
    [{ erro: 'x'.repeat(400) }, 'x'.repeat(300), false, true, 'stop'],
    [{ aguarde: true }, 'Conectando a 123 456 789…', false, false, ''],
    [null, 'Conectando a 123 456 789…', false, false, ''],
    [{ espera_s: 0, restam: 2 }, 'Conectando a 123 456 789…', false, false, ''],
  ];
  for (const [r, texto, senha, erro, fim] of casos) {
    const e = D.estadoDoDiscar(r, ID);
    assert.deepEqual([e.texto, e.senha, e.erro, e.fim], [texto, senha, erro, fim], JSON.stringify(r));
  }
});

test('painel do discar: a senha digitada vira um "senha_discar"; vazia não vai; depois de um fim, disca de novo', () => {
  assert.equal(D.pedidoDaSenha(''), null);
  assert.deepEqual(JSON.parse(JSON.stringify(D.pedidoDaSenha('K7M2-P9QX'))),
    { pedido: 'senha_discar', dados: { senha: 'K7M2-P9QX' }, espera: 90000 });
  assert.deepEqual(JSON.parse(JSON.stringify(D.pedidoDaSenha('abc', true).dados)), { senha: 'abc', dados: { de_novo: true } });
});
